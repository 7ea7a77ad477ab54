// A small W3C WebDriver client for Debian's chromedriver and Chromium, with
// the pieces the dashboard's browser tests and benchmark share: the fixture
// dashboard, the headless browser, waiting for page state and reading the
// pixels of PNG screenshots.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

export const CHROMIUM = "/usr/lib/chromium/chromium";
export const CHROMEDRIVER = "/usr/bin/chromedriver";

// Every program started here leads a process group of its own (chromedriver's
// holds Chromium), and the whole group goes when this process ends, also when
// a limit or a signal ends it early.
const children = [];
process.on("exit", () => {
  for (const child of children) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch (_) {
      // Already gone.
    }
  }
});
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => process.exit(1));

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// How much slower than an idle machine this run is (VQX_TEST_SLOWDOWN, which
// scripts/test measures and CTest's limits use too); at least 1.
export const SLOWDOWN = Math.max(1, Number(process.env.VQX_TEST_SLOWDOWN) || 1);

// Polls until the check returns a truthy value, which is returned; fails with
// the description after the limit, a time on an idle machine that grows with
// the run's slowdown.
export async function waitFor(description, check, limitMs = 10000) {
  const until = Date.now() + limitMs * SLOWDOWN;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > until) throw new Error("timed out waiting for " + description + " (last: " + String(last) + ")");
    await sleep(40);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// Starts the fixture dashboard over canned answers; resolves with its link,
// origin and a client for its control listener.
export async function startFixture(binary, canned, dir) {
  const file = path.join(dir, "canned.json");
  writeFileSync(file, JSON.stringify(canned));
  const child = spawn(binary, [file], { stdio: ["ignore", "pipe", "inherit"], detached: true });
  children.push(child);
  let out = "";
  child.stdout.on("data", (chunk) => {
    out += chunk;
  });
  await waitFor("the fixture's banner", () => /control: \d+\n/.test(out), 15000);
  const link = out.match(/^(http:\/\/127\.0\.0\.1:\d+)\/#([0-9a-f]{64})$/m);
  if (!link) throw new Error("no sign-in link in the banner:\n" + out);
  const controlPort = Number(out.match(/control: (\d+)/)[1]);
  const control = async (method, pathAndQuery, body) => {
    const response = await fetch(`http://127.0.0.1:${controlPort}${pathAndQuery}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return response.json();
  };
  return { child, banner: out, origin: link[1], token: link[2], link: link[1] + "/#" + link[2], controlPort, control };
}

export class Browser {
  static async start({ width = 1280, height = 900 } = {}) {
    for (const program of [CHROMIUM, CHROMEDRIVER]) {
      if (!existsSync(program)) throw new Error(program + " is missing: scripts/install-deps --test installs Debian's chromium and chromium-driver");
    }
    const port = await freePort();
    const driver = spawn(CHROMEDRIVER, [`--port=${port}`, "--allowed-ips=127.0.0.1"], { stdio: ["ignore", "ignore", "inherit"], detached: true });
    children.push(driver);
    const base = `http://127.0.0.1:${port}`;
    await waitFor("chromedriver", async () => (await (await fetch(base + "/status")).json()).value.ready, 20000);
    const profile = mkdtempSync(path.join(os.tmpdir(), "vqx-chromium-"));
    const browser = new Browser(base, driver, profile);
    const session = await browser.wd("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          browserName: "chrome",
          "goog:chromeOptions": {
            binary: CHROMIUM,
            args: [
              "--headless=new",
              "--no-sandbox",
              "--disable-gpu",
              "--disable-quic",
              "--no-first-run",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--disable-dev-shm-usage",
              `--user-data-dir=${profile}`,
              `--window-size=${width},${height}`,
            ],
          },
          "goog:loggingPrefs": { browser: "ALL" },
        },
      },
    });
    browser.sid = session.sessionId;
    return browser;
  }

  constructor(base, driver, profile) {
    this.base = base;
    this.driver = driver;
    this.profile = profile;
    this.sid = "";
  }

  async wd(method, route, body) {
    const response = await fetch(this.base + route, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value).slice(0, 400)}`);
    return json.value;
  }

  s(route) {
    return `/session/${this.sid}${route}`;
  }

  go(url) {
    return this.wd("POST", this.s("/url"), { url });
  }

  reload() {
    return this.wd("POST", this.s("/refresh"), {});
  }

  // Runs a function body in the page with the arguments as `args`.
  exec(body, ...args) {
    return this.wd("POST", this.s("/execute/sync"), { script: body, args });
  }

  cdp(cmd, params = {}) {
    return this.wd("POST", this.s("/goog/cdp/execute"), { cmd, params });
  }

  async newTab() {
    const { handle } = await this.wd("POST", this.s("/window/new"), { type: "tab" });
    return handle;
  }

  handle() {
    return this.wd("GET", this.s("/window"));
  }

  switchTo(handle) {
    return this.wd("POST", this.s("/window"), { handle });
  }

  closeTab() {
    return this.wd("DELETE", this.s("/window"));
  }

  // The browser's console: every entry since the last call.
  log() {
    return this.wd("POST", this.s("/se/log"), { type: "browser" });
  }

  async screenshot(file) {
    const data = await this.wd("GET", this.s("/screenshot"));
    const bytes = Buffer.from(data, "base64");
    if (file) writeFileSync(file, bytes);
    return decodePNG(bytes);
  }

  // Waits until the page expression is truthy.
  waitPage(description, expression, limitMs) {
    return waitFor(description, () => this.exec(`return (${expression});`), limitMs);
  }

  async quit() {
    try {
      await this.wd("DELETE", this.s(""));
    } catch (_) {
      // The browser may already be gone.
    }
    this.driver.kill("SIGTERM");
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// The pixels of an 8-bit RGB or RGBA PNG (what Chromium writes): {width,
// height, at(x, y) → [r, g, b]}.
export function decodePNG(bytes) {
  if (bytes.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString("latin1", offset + 4, offset + 8);
    const data = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      const depth = data[8];
      const colour = data[9];
      if (depth !== 8 || (colour !== 2 && colour !== 6) || data[12] !== 0) throw new Error("unsupported PNG layout");
      channels = colour === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      idat.push(data);
    } else if (type === "IEND") {
      break;
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let value = line[i];
      if (filter === 1) value += a;
      else if (filter === 2) value += b;
      else if (filter === 3) value += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = value & 0xff;
    }
  }
  return {
    width,
    height,
    at(x, y) {
      const i = y * stride + x * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

export function hex(rgb) {
  return "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");
}
