// The dashboard page in Debian's headless Chromium against the fixture
// dashboard (tests/dashboard): the time from opening the private link to the
// overview drawn with data, against a blank page's first paint in the same
// browser plus twice the slowest of the overview's five reads fetched
// directly from the same server with the same session (two rounds of reads,
// as the page keeps two in flight; goal at most 1.2), each round's ratio
// with its own reference, min / median / max; a redraw of
// the sites view with 1,000 sites beside one with 10; the size of the page's
// five files. Run with and without a per-read delay standing in for the
// command line's own run time. After each delay's last round, a trace of
// that first load from the page's own resource timings: the requests that
// ended before the overview was drawn, grouped into network trips in a row
// (a request is one trip after the latest one that ended before it started).
// Each round also loads a page that takes the dashboard page's steps with
// nothing else in them (its files, the sign-in, the overview's reads two at
// a time), the floor this browser sets for that order.
//
//   node bench/dashboard_page_bench.mjs FIXTURE-BINARY [ROUNDS]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { Browser, startFixture } from "../tests/dashboard/browser.mjs";
import { canned, sitesAnswer } from "../tests/dashboard/canned.mjs";

const [fixtureBinary, roundsText] = process.argv.slice(2);
if (!fixtureBinary) {
  console.error("use: node bench/dashboard_page_bench.mjs FIXTURE-BINARY [ROUNDS]");
  process.exit(2);
}
const rounds = Number(roundsText || 5);
const SECTIONS = ["sites", "services", "runtimes", "plans", "shares"];
const KEYS = { sites: "sites --json", services: "services --json", runtimes: "runtimes --json", plans: "backup list --json", shares: "share list --json" };

// Marks the moment the overview first shows the fixture's sites and services.
const PRELUDE = `
  document.addEventListener("DOMContentLoaded", () => {
    const observer = new MutationObserver(() => {
      const counts = document.querySelectorAll("#nav .count");
      const figures = document.querySelectorAll(".figure strong");
      if (counts.length === 2 && counts[0].textContent !== "0" && figures.length === 3 && figures[2].textContent !== "0") {
        window.__overviewAt = performance.now();
        observer.disconnect();
      }
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
`;

// The page's requests until the overview was drawn, grouped into trips in a row.
const TRACE = `
  const nav = performance.getEntriesByType("navigation")[0];
  const entries = [{ name: "document", start: nav.startTime, end: nav.responseEnd }];
  for (const e of performance.getEntriesByType("resource")) {
    if (e.responseEnd > window.__overviewAt) continue;
    const url = new URL(e.name);
    const scope = url.searchParams.get("scope");
    entries.push({ name: scope ? "read " + scope : url.pathname.slice(1), start: e.startTime, end: e.responseEnd });
  }
  entries.sort((a, b) => a.start - b.start);
  // A request's trip: one more than the latest trip of a request that ended
  // before it started. Nothing waits for the icon or the job poll, so they
  // come after no trip of their own.
  const trips = [];
  const awaited = (e) => e.name !== "favicon.svg" && e.name !== "api/jobs";
  for (const e of entries) {
    let trip = 0;
    for (const before of entries) {
      if (before !== e && awaited(before) && before.end <= e.start && before.trip !== undefined) trip = Math.max(trip, before.trip + 1);
    }
    e.trip = trip;
    (trips[trip] ||= []).push(e);
  }
  // The overview needs the sites, services and runtimes reads.
  const needed = entries.filter((e) => ["read sites", "read services", "read runtimes"].includes(e.name));
  return {
    tripsToOverview: needed.length === 3 ? Math.max(...needed.map((e) => e.trip)) + 1 : NaN,
    trips: trips.map((t) => ({ names: t.map((e) => e.name), start: Math.min(...t.map((e) => e.start)), end: Math.max(...t.map((e) => e.end)) })),
    overview: window.__overviewAt,
  };
`;

function traceText(trace) {
  const trips = trace.trips.map((t) => `${t.names.join(", ")} ${t.start.toFixed(0)}-${t.end.toFixed(0)}`);
  return `${trace.tripsToOverview} trips in a row to the overview's reads: ${trips.join("; ")}; overview drawn at ${trace.overview.toFixed(0)} ms`;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return `min ${sorted[0].toFixed(2)} median ${median(sorted).toFixed(2)} max ${sorted[sorted.length - 1].toFixed(2)}`;
}

const dir = mkdtempSync(path.join(os.tmpdir(), "vqx-page-bench-"));
const browser = await Browser.start();
await browser.cdp("Page.enable");
await browser.cdp("Page.addScriptToEvaluateOnNewDocument", { source: PRELUDE });

// A page of one word, painted: the browser's own floor for a navigation.
const BLANK = "data:text/html,<!doctype html><title>blank</title><p>blank</p>";

// The dashboard page's steps with nothing else in them: the document, its
// stylesheet and its two scripts run in order, the sign-in, then the
// overview's three reads two at a time, each delayed as the fixture's reads
// are, and a line of text drawn, under the security headers the dashboard
// must send (its opener policy puts the page in a process of its own). What
// this browser needs for the order the page must keep, served fresh each
// time from a small server in this process.
const FLOOR_FILES = {
  "/": [
    "text/html; charset=utf-8",
    `<!doctype html><html><head><title>floor</title><link rel="stylesheet" href="/app.css">` +
      `<script defer src="/app.js"></script><script defer src="/readers.js"></script></head>` +
      `<body><p id="out">waiting</p></body></html>`,
  ],
  "/app.css": ["text/css; charset=utf-8", "body { font: 14px sans-serif; }\n"],
  "/app.js": [
    "text/javascript; charset=utf-8",
    `(async () => {
      const signed = await (await fetch("/api/session", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ token: location.hash.slice(1) }) })).json();
      const scopes = ["sites", "services", "runtimes"];
      const answers = {};
      const reader = async () => {
        for (let scope; (scope = scopes.shift()); ) {
          answers[scope] = await (await fetch("/api/read?scope=" + scope, { headers: { Authorization: "Bearer " + signed.session } })).json();
        }
      };
      await Promise.all([reader(), reader()]);
      document.getElementById("out").textContent = Object.keys(answers).length + " reads";
      window.__floorAt = performance.now();
    })();\n`,
  ],
  "/readers.js": ["text/javascript; charset=utf-8", "window.readersLoaded = true;\n"],
};
// The dashboard's own security headers, copied from its first answer.
const SECURITY_HEADERS = [
  "cache-control",
  "x-content-type-options",
  "referrer-policy",
  "cross-origin-opener-policy",
  "cross-origin-resource-policy",
  "content-security-policy",
];
let floorHeaders = null;
async function dashboardHeaders(origin) {
  const response = await fetch(origin + "/");
  await response.arrayBuffer();
  return Object.fromEntries(SECURITY_HEADERS.map((name) => [name, response.headers.get(name)]));
}
let floorDelayMs = 0;
const floorServer = http.createServer((request, response) => {
  const url = new URL(request.url, "http://127.0.0.1");
  const answer = (type, body) => {
    response.writeHead(200, { "Content-Type": type, ...floorHeaders });
    response.end(body);
  };
  if (url.pathname === "/api/session") {
    request.resume();
    request.on("end", () => answer("application/json", JSON.stringify({ session: "s".repeat(64) })));
  } else if (url.pathname === "/api/read") {
    setTimeout(() => answer("application/json", JSON.stringify({ result: [] })), floorDelayMs);
  } else if (FLOOR_FILES[url.pathname]) {
    answer(...FLOOR_FILES[url.pathname]);
  } else {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => floorServer.listen(0, "127.0.0.1", resolve));
const FLOOR = `http://127.0.0.1:${floorServer.address().port}/#${"0".repeat(64)}`;

for (const delayMs of [0, 150]) {
  const pageTimes = [];
  const readTimes = [];
  const blankTimes = [];
  const floorTimes = [];
  const ratios = [];
  const floorRatios = [];
  floorDelayMs = delayMs;
  let lastTrace = null;
  for (let round = 0; round < rounds; round++) {
    await browser.go("about:blank");
    await browser.go(BLANK);
    const blank = await browser.waitPage(
      "the blank page's paint",
      `performance.getEntriesByName("first-contentful-paint")[0]?.startTime`,
      30000,
    );
    blankTimes.push(blank);
    const answers = canned("http://127.0.0.1:9/beacon");
    for (const key of Object.values(KEYS)) answers[key] = { ...answers[key], delayMs };
    const fixture = await startFixture(fixtureBinary, answers, dir);
    floorHeaders ??= await dashboardHeaders(fixture.origin);
    await browser.go("about:blank");
    await browser.go(fixture.link);
    const drawn = await browser.waitPage("the overview", "window.__overviewAt", 30000);
    pageTimes.push(drawn);
    if (round === rounds - 1) lastTrace = await browser.exec(TRACE);
    // The same reads straight from the server with the page's session.
    const credentials = JSON.parse(await browser.exec(`return sessionStorage.getItem("vqx-dashboard-session");`));
    let slowest = 0;
    for (const section of SECTIONS) {
      const started = performance.now();
      const response = await fetch(`${fixture.origin}/api/read?scope=${section}`, {
        headers: { Authorization: "Bearer " + credentials.session },
      });
      await response.json();
      slowest = Math.max(slowest, performance.now() - started);
    }
    readTimes.push(slowest);
    ratios.push(drawn / (blank + 2 * slowest));
    fixture.child.kill("SIGTERM");
    await browser.go("about:blank");
    await browser.go(FLOOR);
    const floor = await browser.waitPage("the floor page", "window.__floorAt", 30000);
    floorTimes.push(floor);
    floorRatios.push(drawn / floor);
  }
  const page = median(pageTimes);
  const read = median(readTimes);
  console.log(
    `reads delayed ${String(delayMs).padStart(3)} ms: link to overview ${page.toFixed(1)} ms, blank page painted ${median(blankTimes).toFixed(1)} ms, slowest direct read ${read.toFixed(1)} ms; ` +
      `overview / (blank + 2 reads) ${spread(ratios)} (goal at most 1.2)`,
  );
  console.log(
    `  the same steps on a page with nothing else in it ${median(floorTimes).toFixed(1)} ms; ` +
      `overview / that page ${spread(floorRatios)}`,
  );
  console.log(`  first load traced (last round): ${traceText(lastTrace)}`);
}

// Redraws of the sites view.
{
  const answers = canned("http://127.0.0.1:9/beacon");
  const fixture = await startFixture(fixtureBinary, answers, dir);
  await browser.go("about:blank");
  await browser.go(fixture.link);
  await browser.waitPage("the overview", "window.__overviewAt", 30000);
  const redraw = {};
  for (const count of [10, 1000]) {
    await fixture.control("POST", "/canned", { "sites --json": { result: sitesAnswer(count) } });
    await browser.exec(`document.querySelector('#nav button[data-page="sites"]').click();`);
    await browser.exec(`document.getElementById("refresh").click();`);
    await browser.waitPage(count + " sites", `document.querySelectorAll("#content .row").length === ${count}`, 30000);
    const times = await browser.exec(`
      const times = [];
      for (let i = 0; i < 15; i++) { const t = performance.now(); render(); times.push(performance.now() - t); }
      return times;`);
    redraw[count] = median(times);
  }
  console.log(`sites view redraw: 10 sites ${redraw[10].toFixed(2)} ms, 1000 sites ${redraw[1000].toFixed(2)} ms, ratio ${(redraw[1000] / redraw[10]).toFixed(1)}`);
  fixture.child.kill("SIGTERM");
}

// The files as served: app.js is its parts joined, one newline between them.
const APP_PARTS = ["app.js", "shell.js", "overview.js", "runtimes.js", "sharing.js", "backups.js"];
const sourceSize = (name) => readFileSync(new URL(`../internal/dashboard/assets/${name}`, import.meta.url)).length;
let total = 0;
const assets = ["index.html", "app.js", "readers.js", "app.css", "favicon.svg"].map((name) => {
  const size = name === "app.js" ? APP_PARTS.reduce((sum, part) => sum + sourceSize(part), APP_PARTS.length - 1) : sourceSize(name);
  total += size;
  return `${name} ${size}`;
});
console.log(`page files: ${assets.join(", ")}; total ${total} bytes`);

await browser.quit();
floorServer.close();
rmSync(dir, { recursive: true, force: true });
process.exit(0);
