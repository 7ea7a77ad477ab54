// The dashboard page in Debian's Chromium against the fixture dashboard (the
// real server with canned command results): sign-in and sign-out, polling,
// actions and their confirmations, every view over the fixture's data, the
// diagnostics and mail readers with hostile content, and the look on
// screenshots. One browser and one fixture for the whole program; every
// content-security-policy violation and console error fails it.
//
//   node page_test.mjs FIXTURE-BINARY OUTPUT-DIR
//
// The page's timers are sped up ten times by a script the test adds to every
// document before the page's own (the page itself is unchanged), so the
// 1.2-second job poll and the 15-second refresh are seen within the run.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { Browser, hex, SLOWDOWN, sleep, startFixture, waitFor } from "./browser.mjs";
import { BACKUP_ID, canned, DEEPEST_TEXT, EVENT_ID, MESSAGE, NESTED } from "./canned.mjs";

const [fixtureBinary, outDir] = process.argv.slice(2);
if (!fixtureBinary || !outDir) {
  console.error("use: node page_test.mjs FIXTURE-BINARY OUTPUT-DIR");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

const SPEEDUP = 10;
const INVALID_LINK = "This private link is invalid, expired or already used. Restart vqx dashboard for a new link.";
const SESSION_ENDED = "Your session ended. Restart vqx dashboard for a new private link.";
const SIGNED_OUT = "Signed out. Restart vqx dashboard for a new private link.";

// Added to every document before its scripts: faster timers, and a record of
// policy violations, uncaught errors and console errors.
const PRELUDE = `
  window.__initialHistory = history.length;
  window.__problems = [];
  performance.setResourceTimingBufferSize(100000);
  const setIntervalOriginal = window.setInterval.bind(window);
  window.setInterval = (fn, ms, ...rest) => setIntervalOriginal(fn, Math.max(1, Math.floor((ms || 0) / ${SPEEDUP})), ...rest);
  document.addEventListener("securitypolicyviolation", (e) => window.__problems.push("csp: " + e.violatedDirective + " " + e.blockedURI + " " + e.sourceFile + ":" + e.lineNumber), true);
  window.addEventListener("error", (e) => window.__problems.push("error: " + (e.message || e.type)), true);
  window.addEventListener("unhandledrejection", (e) => window.__problems.push("rejection: " + String(e.reason)));
  const consoleError = console.error.bind(console);
  console.error = (...a) => { window.__problems.push("console: " + a.join(" ")); consoleError(...a); };
`;

const results = [];
async function check(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`not ok - ${name}: ${error.stack || error}`);
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}
function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: got ${a}, want ${e}`);
}

const beaconHolder = {};
const started = Date.now();
// The beacon lives on the fixture's control listener, known only once it
// runs, so the canned answers are added after the start.
const fixture = await startFixture(fixtureBinary, {}, outDir);
const beacon = `http://127.0.0.1:${fixture.controlPort}/beacon`;
beaconHolder.url = beacon;
await fixture.control("POST", "/canned", canned(beacon));
const browser = await Browser.start();
await browser.cdp("Page.enable");
await browser.cdp("Page.addScriptToEvaluateOnNewDocument", { source: PRELUDE });
console.log(`# fixture and browser ready in ${Date.now() - started} ms`);

const problems = [];
async function collectProblems() {
  try {
    const inPage = await browser.exec("return window.__problems ? window.__problems.splice(0) : [];");
    problems.push(...inPage);
  } catch (_) {
    // A page in the middle of loading; the console log below still holds it.
  }
  for (const entry of await browser.log()) {
    if (entry.level !== "SEVERE") continue;
    // A refused request (401, 503 …) is the API answering; its text is shown by the page.
    if (/Failed to load resource: the server responded with a status of/.test(entry.message)) continue;
    problems.push("console: " + entry.message);
  }
}

const page = (expression, ...args) => browser.exec(`return (${expression});`, ...args);
const log = () => fixture.control("GET", "/log");
const calls = async () => (await fixture.control("GET", "/calls")).map((words) => words.join(" "));
const click = (selector) => browser.exec(`const e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]); e.click();`, selector);
const clickRowButton = (rowName, label) =>
  browser.exec(
    `const row = [...document.querySelectorAll(".row")].find((r) => r.dataset.name === arguments[0]);
     if (!row) throw new Error("no row " + arguments[0]);
     const b = [...row.querySelectorAll("button, a")].find((x) => x.textContent === arguments[1]);
     if (!b) throw new Error("no button " + arguments[1] + " in " + arguments[0]);
     b.click();`,
    rowName,
    label,
  );
const rowTexts = (rowName) =>
  page(`(() => { const r = [...document.querySelectorAll(".row")].find((x) => x.dataset.name === arguments[0]); return r ? [...r.querySelectorAll(".tag")].map((t) => t.textContent).concat([r.querySelector(".row-meta") ? r.querySelector(".row-meta").textContent : ""]) : null; })()`, rowName);
const navigate = async (view) => {
  await click(`#nav button[data-page="${view}"]`);
  await browser.waitPage("view " + view, `document.querySelector('#nav button[aria-current="page"]').dataset.page === ${JSON.stringify(view)}`);
};
const typeInto = (selector, value) =>
  browser.exec(
    `const e = document.querySelector(arguments[0]); e.focus(); e.value = arguments[1]; e.dispatchEvent(new Event("input", { bubbles: true }));`,
    selector,
    value,
  );
const signedIn = () => browser.waitPage("the signed-in shell", `!document.getElementById("shell").hidden && document.querySelectorAll("#nav .count").length === 2 && document.querySelector("#nav .count").textContent === "7"`);
const actionPosts = async () => (await log()).filter((r) => r.method === "POST" && r.target === "/api/action").length;

let firstTab;

await check("opening the link signs in and takes the key out of the address and the history", async () => {
  await browser.go(fixture.link);
  await signedIn();
  const where = await page(`[location.href, history.length === window.__initialHistory, document.title]`);
  equal(where, [fixture.origin + "/", true, "VQX · Server"], "address, history and title");
  const stored = JSON.parse(await page(`sessionStorage.getItem("vqx-dashboard-session")`));
  expect(/^[0-9a-f]{64}$/.test(stored.session) && /^[0-9a-f]{64}$/.test(stored.csrf), "credentials stored");
  equal(await page(`document.getElementById("brand-version").textContent`), "VQX 0.7.0", "sidebar version");
  firstTab = await browser.handle();
});

await check("a reload stays signed in; a new tab shows the sign-in view; the link a second time is refused", async () => {
  await collectProblems();
  await browser.reload();
  await signedIn();
  equal((await log()).filter((r) => r.target === "/api/session").length, 1, "sign-ins");
  // Every API call carries the bearer token, POSTs the CSRF header and JSON.
  for (const r of (await log()).filter((x) => x.target.startsWith("/api/") && x.target !== "/api/session")) {
    expect(/^Bearer [0-9a-f]{64}$/.test(r.authorization), "bearer on " + r.target);
    if (r.method === "POST") expect(r.csrf.length === 64 && r.contentType === "application/json", "csrf and type on " + r.target);
  }

  const tab = await browser.newTab();
  await browser.switchTo(tab);
  await browser.go(fixture.origin + "/");
  await browser.waitPage("the sign-in view", `!document.getElementById("signin").hidden && document.getElementById("shell").hidden`);
  // A stored text that is not JSON counts as no credentials.
  await page(`sessionStorage.setItem("vqx-dashboard-session", "{not json")`);
  await collectProblems();
  await browser.reload();
  await browser.waitPage("the sign-in view again", `!document.getElementById("signin").hidden && document.getElementById("shell").hidden`);
  equal(await page(`[document.getElementById("signin-key").type, document.getElementById("signin-key").autocomplete, document.getElementById("signin-key").spellcheck]`), ["password", "off", false], "key field");

  await collectProblems();
  await browser.go("about:blank");
  await browser.go(fixture.link);
  await browser.waitPage("the refusal", `document.getElementById("signin-message").textContent === ${JSON.stringify(INVALID_LINK)}`);
  await collectProblems();
  await collectProblems();
  await browser.closeTab();
  await browser.switchTo(firstTab);
});

await check("the navigation counts and a site per health state with its health and TLS tags", async () => {
  equal(await page(`[...document.querySelectorAll("#nav .count")].map((c) => c.textContent)`), ["7", "6"], "counts");
  await navigate("sites");
  const table = [
    ["healthy.test", ["Local HTTPS", "Healthy"]],
    ["pending.test", ["Local HTTPS", "Health pending"]],
    ["stale.test", ["Local HTTPS", "Health stale"]],
    ["broken.test", ["HTTPS", "Needs attention"]],
    ["plain.test", ["HTTP"]],
    ["stopped.test", ["Local HTTPS", "Needs attention"]],
  ];
  for (const [domain, tags] of table) {
    const texts = await rowTexts(domain);
    expect(texts, "row " + domain);
    equal(texts.slice(0, -1), tags, domain);
  }
  // A site name holding markup is text: no element of it, the text whole.
  const evil = `evil<img src="${beacon}?site">.test`;
  equal(await page(`[...document.querySelectorAll(".row")].some((r) => r.dataset.name === arguments[0] && r.querySelector(".row-title span").textContent === arguments[0] && !r.querySelector("img"))`, evil), true, "markup in a site name");
  // Buttons follow the running rule: the stopped site offers Start only.
  equal(await page(`[...[...document.querySelectorAll(".row")].find((r) => r.dataset.name === "stopped.test").querySelectorAll("button")].map((b) => b.textContent)`), ["Start", "Check health"], "stopped site buttons");
  equal(await page(`[...[...document.querySelectorAll(".row")].find((r) => r.dataset.name === "pending.test").querySelectorAll("button")].map((b) => b.textContent)`), ["Stop", "Restart", "Share", "Check health"], "running site buttons");
});

await check("a redraw keeps the focus and the selection of the filter field", async () => {
  await typeInto("#filter", "test");
  await browser.exec(`document.getElementById("filter").setSelectionRange(1, 3);`);
  // New data makes the next timed refresh redraw the view.
  const answer = JSON.parse(JSON.stringify(canned(beacon)["sites --json"]));
  answer.result.sites[0].health.state = "unhealthy";
  answer.result.sites[0].health.healthy = false;
  await fixture.control("POST", "/canned", { "sites --json": answer });
  await waitFor("the redraw", async () => JSON.stringify((await rowTexts("healthy.test")).slice(0, -1)) === JSON.stringify(["Local HTTPS", "Needs attention"]));
  equal(await page(`[document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd, document.activeElement.value]`), ["filter", 1, 3, "test"], "focus and selection");
  await fixture.control("POST", "/canned", { "sites --json": canned(beacon)["sites --json"] });
  await typeInto("#filter", "STALE");
  equal(await page(`[...document.querySelectorAll(".row")].map((r) => r.dataset.name)`), ["stale.test"], "case-insensitive filter");
});

await check("each read is drawn as it returns: new sites show while slower reads of the same refresh are held", async () => {
  await navigate("overview");
  const held = ["backup list --json", "share list --json"];
  const answer = JSON.parse(JSON.stringify(canned(beacon)["sites --json"]));
  answer.result.sites.pop();
  await fixture.control("POST", "/canned", { "sites --json": answer });
  for (const key of held) await fixture.control("POST", "/hold?key=" + encodeURIComponent(key));
  await browser.waitPage("no refresh running", `!document.getElementById("refresh").disabled`);
  await click("#refresh");
  await browser.waitPage("the sites drawn", `document.querySelector("#nav .count").textContent === "6"`);
  equal(await page(`document.getElementById("refresh").disabled`), true, "the refresh still waiting for the held reads");
  for (const key of held) await fixture.control("POST", "/release?key=" + encodeURIComponent(key));
  await fixture.control("POST", "/canned", { "sites --json": canned(beacon)["sites --json"] });
  await browser.waitPage("the refresh done", `!document.getElementById("refresh").disabled`);
  await click("#refresh");
  await browser.waitPage("the sites back", `document.querySelector("#nav .count").textContent === "7"`);
});

await check("services: tags, the Manage dialog's update check, and a stop that asks first", async () => {
  await navigate("services");
  equal(await rowTexts("pg"), ["Needs attention", "PostgreSQL 16.4 · 127.0.0.1:5432 · Manual start"], "pg row");
  equal(await rowTexts("db"), ["Running", "MySQL 8.4.3 · 127.0.0.1:3306 · Starts automatically"], "db row");
  await clickRowButton("cache", "Manage");
  await browser.waitPage("the manage dialog", `document.getElementById("detail-dialog").open`);
  await browser.exec(`[...document.querySelectorAll("#detail-body button")].find((b) => b.textContent === "Check for update").click();`);
  await browser.waitPage("the update answer", `document.getElementById("detail-body").textContent.includes("Version 7.2.4 is available.")`);
  await click("#detail-close");

  const before = await actionPosts();
  await clickRowButton("cache", "Stop");
  await browser.waitPage("the confirmation", `document.getElementById("confirm-dialog").open`);
  equal(await page(`[document.getElementById("confirm-title").textContent, document.getElementById("confirm-ok").textContent, document.getElementById("confirm-ok").disabled]`), ["Stop cache?", "Stop", false], "dialog");
  await click("#confirm-cancel");
  await sleep(200);
  equal(await actionPosts(), before, "a cancelled stop is not sent");
  await clickRowButton("cache", "Stop");
  await browser.waitPage("the confirmation", `document.getElementById("confirm-dialog").open`);
  await click("#confirm-ok");
  await waitFor("the stop job", async () => (await calls()).includes("service stop cache --json"));
  await browser.waitPage("the finished job", `document.getElementById("activity-message").textContent === "Completed successfully."`);
});

await check("restore needs the exact name typed; while its job runs every action is disabled and nothing refreshes", async () => {
  const restoreKey = `service restore db ${BACKUP_ID} --yes --json`;
  await fixture.control("POST", "/hold?key=" + encodeURIComponent(restoreKey));
  await navigate("backups");
  await clickRowButton("db", "View backups");
  await browser.waitPage("the backups", `document.querySelectorAll("#detail-body .row").length === 4`);
  equal(
    await page(`[...document.querySelectorAll("#detail-body .row-meta")].map((m) => m.textContent.split(" · ").pop())`),
    ["512 B", "1.5 KB", "2.0 MB", "5.0 GB"],
    "sizes",
  );
  equal(await page(`document.querySelectorAll("#detail-body .row")[3].dataset.name`), "backup-2026-12-04", "a date that does not parse");
  await browser.exec(`document.querySelector("#detail-body .row button").click();`);
  await browser.waitPage("the restore confirmation", `document.getElementById("confirm-dialog").open && !document.getElementById("confirm-typed").hidden`);
  for (const [typed, disabled] of [["", true], ["dB", true], ["d", true], ["db ", true], ["db", false]]) {
    await typeInto("#confirm-input", typed);
    equal(await page(`document.getElementById("confirm-ok").disabled`), disabled, `confirm with "${typed}"`);
  }
  await click("#confirm-ok");
  await waitFor("the restore call", async () => (await calls()).includes(restoreKey));
  await browser.waitPage("busy", `document.querySelectorAll("button[data-action]").length > 0 && [...document.querySelectorAll("button[data-action]")].every((b) => b.disabled)`);
  const posts = await actionPosts();
  const refreshes = (await calls()).filter((c) => c === "sites --json").length;
  // Enabled or not, a second action is ignored while the job runs.
  await browser.exec(`for (const b of document.querySelectorAll("button[data-action]")) { b.disabled = false; b.click(); }`);
  await sleep(2000);
  equal(await actionPosts(), posts, "no second action");
  equal((await calls()).filter((c) => c === "sites --json").length, refreshes, "no timed refresh while busy");
  equal(await page(`[document.getElementById("activity-progress").hidden, document.getElementById("activity-title").textContent]`), [false, "Restore · db"], "activity");
  await browser.exec(`if (document.getElementById("confirm-dialog").open) document.getElementById("confirm-dialog").close();`);
  await fixture.control("POST", "/release?key=" + encodeURIComponent(restoreKey));
  await waitFor("a refresh after the job", async () => (await calls()).filter((c) => c === "sites --json").length > refreshes);
  await browser.waitPage("actions enabled again", `[...document.querySelectorAll("#content button[data-action]")].some((b) => !b.disabled)`);
  await click("#detail-close");
  equal(await rowTexts("nightly"), ["Enabled", "Last run needs attention", "Daily at 02:30 UTC · Keep 7 verified copies"], "plan row");
});

await check("runtimes merge by line newest first, and a preview install says so", async () => {
  await navigate("runtimes");
  await browser.exec(`document.getElementById("include-preview").click();`);
  await click("#check-runtimes");
  await browser.waitPage("the catalog", `document.querySelectorAll(".row").length >= 8`);
  const php = await page(`[...document.querySelectorAll(".panel")[0].querySelectorAll(".row")].map((r) => r.dataset.name + " | " + [...r.querySelectorAll("button")].map((b) => b.textContent).join(","))`);
  equal(php, ["8.11 (8.11.0RC2) | Install", "8.10 (8.10.1) | Update to 8.10.2", "8.9 (8.9.3) | Update package,Make default", "8.8 (8.8.20) | Install"], "PHP lines");
  equal(await rowTexts("8.10 (8.10.1)"), ["Default", "Installed"], "default tag");
  equal((await calls()).filter((c) => c.startsWith("php available")), ["php available --json", "php available --json --preview"], "catalog reads");
  await clickRowButton("8.11 (8.11.0RC2)", "Install");
  await waitFor("the preview install", async () => (await calls()).includes("php install 8.11.0RC2 --preview --json"));
  await browser.waitPage("the finished job", `document.getElementById("activity-message").textContent === "Completed successfully."`);
});

await check("sharing: links without opener or referrer, a subdomain with a capital refused, a failing read shown as text", async () => {
  await navigate("sharing");
  equal(
    await page(`(() => { const a = [...document.querySelectorAll("a.button")].find((x) => x.textContent === "Open link"); return a && [a.href, a.target, a.rel]; })()`),
    ["https://healthy-test.example.trycloudflare.com/", "_blank", "noopener noreferrer"],
    "open link",
  );
  await clickRowButton("pending.test", "Share site");
  await browser.waitPage("the zones", `document.querySelectorAll("#share-zone option").length === 2`);
  equal(await page(`document.getElementById("share-preview").textContent`), "A fresh temporary Cloudflare address will be created.", "temporary preview");
  await browser.exec(`const s = document.getElementById("share-zone"); s.value = "example.dev"; s.dispatchEvent(new Event("change"));`);
  equal(await page(`[document.getElementById("share-subdomain").value, document.getElementById("share-preview").textContent]`), ["pending", "https://pending.example.dev"], "subdomain preset");
  const posts = await actionPosts();
  await typeInto("#share-subdomain", "Pending");
  await browser.exec(`document.querySelector("#detail-body form").requestSubmit();`);
  await sleep(200);
  equal(await actionPosts(), posts, "a capital is refused before sending");
  expect(await page(`document.getElementById("detail-dialog").open && document.querySelector("#detail-body .error-text").textContent.length > 0`), "the form says why");
  await click("#detail-close");

  const failing = { "share list --json": { error: `share list <b>failed</b> at <img src="${beacon}?failure">` } };
  await fixture.control("POST", "/canned", failing);
  await browser.waitPage("the failure notice", `document.getElementById("failures").textContent.startsWith("Shares: share list <b>failed</b>")`);
  equal(await page(`document.querySelectorAll("#failures *").length`), 1, "one line, no element from the text");
  await fixture.control("POST", "/canned", { "share list --json": canned(beacon)["share list --json"] });
});

await check("diagnostics: markup in a preview and a payload is shown as text", async () => {
  await navigate("diagnostics");
  // The sites' panel has rows at once; the events' panel only once its read answers.
  await browser.waitPage("the events", `document.querySelectorAll(".panel")[0].querySelectorAll(".row").length === 1`);
  const title = await page(`document.querySelector(".panel .row").dataset.name`);
  equal(title, `<img src="${beacon}?event" onerror="window.top.__eventScript = 1">Boom`, "preview text");
  // The collector is not listening: a site whose capture is off cannot be switched on.
  equal(await page(`[...document.querySelectorAll(".panel")[1].querySelectorAll("button")].every((b) => b.disabled)`), true, "capture buttons");
  await clickRowButton(title, "Inspect");
  await browser.waitPage("the event", `document.getElementById("detail-title").textContent === "Diagnostic event"`);
  const shown = await page(`[document.querySelector("#detail-body pre").textContent, document.querySelectorAll("#detail-body pre *").length]`);
  // The server writes a read's objects with their keys in sorted order.
  equal(shown[0], JSON.stringify({ kind: "exception", message: `<script>window.top.__eventScript = 2</script><b>bold</b>`, project: "shop" }, null, 2), "payload");
  equal(shown[1], 0, "elements in the payload block");
  equal(await page(`window.__eventScript === undefined`), true, "no script ran");
  await click("#detail-close");
  expect((await calls()).includes(`capture show ${EVENT_ID} --json`), "event read");
});

await check("mail: the hostile message is shown inert in a sandboxed frame", async () => {
  await navigate("mail");
  await browser.waitPage("the list", `document.querySelectorAll(".mail-item").length === 25`);
  equal(await page(`[...document.querySelectorAll("#mail-service option")].map((o) => o.textContent)`), ["mail", "catcher", "oldmail · Stopped"], "services");
  await click(`.mail-item[data-id="${MESSAGE.hostile}"]`);
  await browser.waitPage("the preview", `document.querySelector("iframe.preview-frame") !== null`);
  const frame = await page(`(() => { const f = document.querySelector("iframe.preview-frame"); const d = new DOMParser().parseFromString(f.srcdoc, "text/html");
      return { sandbox: f.getAttribute("sandbox"), referrer: f.getAttribute("referrerpolicy"),
               bad: [...d.body.querySelectorAll("script, img, form, input, style, iframe, object, svg")].length,
               on: [...d.querySelectorAll("*")].flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith("on") || n === "href" || n === "target" || n === "src" || n === "action" || n === "data-x"),
               text: d.body.textContent, csp: d.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
               kept: [d.querySelector("p").getAttribute("style"), d.querySelector("a").getAttribute("title"), d.querySelector("td").getAttribute("bgcolor")] }; })()`);
  equal([frame.sandbox, frame.referrer, frame.bad, frame.on], ["", "no-referrer", 0, []], "frame and dropped parts");
  for (const kept of ["Visible paragraph", "Link text", "Nested text", "Cell text"]) expect(frame.text.includes(kept), "kept " + kept);
  expect(!frame.text.includes("svg text") && !frame.text.includes("window.top"), "dropped text of dropped elements");
  equal(frame.kept, ["color: #123456", "keeps title", "#eeeeee"], "allowed attributes");
  equal(frame.csp, "default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'", "frame policy");
  await sleep(300);
  equal(await page(`[window.__mailScript === undefined, document.title]`), [true, "VQX · Server"], "no script of the message ran");
  // Not one of its handler attributes reached a parser of the page: nothing
  // was refused, so nothing was reported.
  await collectProblems();
  equal(problems.filter((p) => /^csp: |Content Security Policy|inline event handler/.test(p)), [], "refusals while the hostile message was shown");
  equal(await page(`document.getElementById("mail-heading").textContent`), "Hostile <b>subject</b>", "subject as text");

  await click(`.mail-item[data-id="${MESSAGE.large}"]`);
  await browser.waitPage("the large preview", `(document.querySelector("iframe.preview-frame") || {}).srcdoc?.includes("too large to preview")`);
  equal(await page(`document.querySelector("iframe.preview-frame").srcdoc.length < 2000`), true, "nothing of the large source copied");
});

// The milliseconds from a click on the message to its preview, by the page's
// own clock, so the browser's driver adds nothing; a page held by the
// preview is held for all of it.
async function previewTime(id, subject) {
  await browser.exec(
    `window.__previewShown = null;
     const observer = new MutationObserver(() => {
       if (document.getElementById("mail-heading").textContent !== arguments[1] || !document.querySelector("iframe.preview-frame")) return;
       window.__previewShown = performance.now();
       observer.disconnect();
     });
     observer.observe(document.body, { childList: true, subtree: true, characterData: true });
     window.__previewAsked = performance.now();
     document.querySelector(arguments[0]).click();`,
    `.mail-item[data-id="${id}"]`,
    subject,
  );
  await browser.waitPage(`the preview of "${subject}"`, `window.__previewShown !== null`);
  const took = Math.round(await page(`window.__previewShown - window.__previewAsked`));
  console.log(`# the preview of "${subject}" in ${took} ms`);
  return took;
}

// A preview's time is held against the flat message's, previewed just
// before and just after it, so a machine that grows busy during the run
// slows the reference too; a fixed bound failed a sound filter on a loaded
// machine. A preview passes within a second (times the measured slowdown)
// or within FLAT_TIMES the slower of the two flat previews: the filters
// these cases were written against took 50 to 130 times the flat preview
// here, the sound one at most 4 times, idle or beside 40 busy loops.
const FLAT_TIMES = 12;
// Each message is inspected while its preview is shown.
async function previewsAgainstFlat(messages, inspect = async () => {}) {
  const results = [];
  let flatBefore = await previewTime(MESSAGE.flat, "Flat paragraphs");
  for (const message of messages) {
    const { id, subject } = message;
    const took = await previewTime(id, subject);
    await inspect(message);
    const flatAfter = await previewTime(MESSAGE.flat, "Flat paragraphs");
    const bound = Math.max(1000 * SLOWDOWN, FLAT_TIMES * Math.max(flatBefore, flatAfter));
    results.push(took < bound ? "" : `${subject}: the preview took ${took} ms, over ${bound} ms (${FLAT_TIMES} times the flat message's ${Math.max(flatBefore, flatAfter)} ms)`);
    flatBefore = flatAfter;
  }
  return results;
}

await check("mail: a message of 22,222 empty comments opens without holding up the page", async () => {
  // The markup filter once looked for each of a comment's two endings to
  // the end of the source, at every comment: this message held the page for
  // 7 s here, 15 s and more on a loaded machine. In one pass it takes well
  // under 100 ms.
  let body;
  const times = await previewsAgainstFlat([{ id: MESSAGE.comments, subject: "Empty comments" }], async () => {
    body = await page(`(() => { const d = new DOMParser().parseFromString(document.querySelector("iframe.preview-frame").srcdoc, "text/html");
        return [d.body.childElementCount, d.body.textContent.trim(), d.body.textContent.length]; })()`);
  });
  equal(times, [""], "the preview's time");
  equal(body, [0, "", 22222], "nothing but the line breaks between the comments");
});

await check("mail: messages of 200,000 characters of nested tags open without holding up the page, nested within the bound", async () => {
  // The markup filter once let every level through: the browser's parser
  // then checked up to 512 open elements at each of the tens of thousands of
  // tags (and rebuilt every formatting element still open at each text),
  // which held the page for 3 to 11 s here; now each takes a few hundred
  // milliseconds. The depth is that of the tree the browser builds from the
  // filter's output, and of the preview's body; the text after the deepest
  // tag stays in that tree.
  const failures = [];
  const times = await previewsAgainstFlat(NESTED, async (shape) => {
    const [filtered, shown, text, limit] = await page(`(() => {
        const deepest = (root) => {
          let most = 0;
          const stack = [[root, 0]];
          while (stack.length) {
            const [node, depth] = stack.pop();
            most = Math.max(most, depth);
            for (let child = node.firstElementChild; child; child = child.nextElementSibling) stack.push([child, depth + 1]);
          }
          return most;
        };
        const template = document.implementation.createHTMLDocument("").createElement("template");
        template.innerHTML = allowedMarkup(mail.message.HTML);
        const body = new DOMParser().parseFromString(document.querySelector("iframe.preview-frame").srcdoc, "text/html").body;
        return [deepest(template.content), deepest(body), template.content.textContent.includes(arguments[0]), MAIL_DEPTH_LIMIT];
      })()`, DEEPEST_TEXT);
    // The text inside the deepest element is within the levels the preview copies.
    if (filtered >= limit) failures.push(`${shape.subject}: the filtered markup nests ${filtered} deep, ${limit} or more`);
    if (shown >= limit) failures.push(`${shape.subject}: the preview nests ${shown} deep, ${limit} or more`);
    if (!text) failures.push(`${shape.subject}: the deepest text was dropped`);
  });
  equal([...times.filter(Boolean), ...failures], [], "nested messages");
});

await check("mail: below its depth the markup filter leaves the tree the browser builds as it was", async () => {
  // The filter closes every element itself, where the browser would have
  // closed it, and writes the table parts the browser adds: the tree of its
  // output is the tree of the message. Sources without the parts the filter
  // takes out (attributes outside the allow-list, comments, style sheets,
  // tags of names with a colon).
  const table = [
    ["implicit ends", `<div><p>One<div>Two</p>Three</div><span>Four</div>Five</span><ul><li>a<li>b<ul><li>c</ul><li>d</ul><dl><dt>t<dd>d<dt>t2</dl><ul><li><b>e<li>f</ul>`],
    ["formatting across ends", `<b>bold <i>both</b> italic</i> plain <p>para <b>bold</p> after</b> end<p><font size=2>a</p>\n<p>b</p>`],
    ["formatting the markup never ends", `<p><b class=x>a</p><p><i>b</p><p><u>c</p><p><s>d</p><p>e</p></u></b>f`],
    ["links", `<a class=x>one <a>two</a> three</a><p><a>p link<div>block</div></a></p><a><b>x<a>y`],
    ["stray end tags", `<div><table><tr><td>in</div>cell</td></tr></table>out</div></span></b></p>end</br><span>a<div>b</span>c</div>d`],
    ["table parts", `<table><col width=10><col><colgroup><col></colgroup><caption>cap</caption><thead><tr><th>h</th></tr></thead><tr><td>d<td>e<tr><td>f</table>`],
    ["tables in tables", `<table><tr><td><table><tr><td>inner</td></tr></table>outer</td></tr></table><table><td>x</table><table><tr><td>a<table><tr><td>b</table>c</table><table><tr><table>`],
    ["content in a table", `<table><tr><td>cell</td>stray<b>bold</b></tr><div>block</div><tr><td>two</td></tr></table>after`],
    ["headings and blocks", `<h1>one<h2>two</h1>three</h2><pre>\nline</pre><blockquote>q<p>in</blockquote><center><p>c</center><hr/>`],
    ["self-closing tags", `<div/>text<br/>more<span/>x<p/>y<svg width=10><circle/><g><rect/></g></svg>after`],
    ["never closed", `<div><table><tr><td><b><i>never closed`],
  ];
  const differ = await page(`arguments[0].filter(([, source]) => {
      const tree = (markup) => {
        const template = document.implementation.createHTMLDocument("").createElement("template");
        template.innerHTML = markup;
        return template.innerHTML;
      };
      return tree(allowedMarkup(source)) !== tree(source);
    }).map(([name]) => name)`, table);
  equal(differ, [], "sources whose tree the filter changed");
});

await check("mail: an older selection's answer never shows; the raw tab reads once", async () => {
  const keyA = `mail show mail ${MESSAGE.plainA} --json`;
  await fixture.control("POST", "/hold?key=" + encodeURIComponent(keyA));
  await click(`.mail-item[data-id="${MESSAGE.plainA}"]`);
  await waitFor("A asked", async () => (await calls()).includes(keyA));
  await click(`.mail-item[data-id="${MESSAGE.plainB}"]`);
  await browser.waitPage("B shown", `document.getElementById("mail-heading").textContent === "Message B"`);
  await fixture.control("POST", "/release?key=" + encodeURIComponent(keyA));
  await browser.waitPage("A answered", `performance.getEntriesByType("resource").some((e) => e.name.includes("id=${MESSAGE.plainA}") && e.responseEnd > 0)`);
  await sleep(100);
  equal(await page(`[document.getElementById("mail-heading").textContent, document.querySelector(".reader-body pre").textContent]`), ["Message B", "Body B <i>not markup</i>"], "B stays");

  const rawKey = `mail raw mail ${MESSAGE.plainB} --json`;
  await click(`button[data-tab="raw"]`);
  await browser.waitPage("the raw source", `document.querySelector(".reader-body pre") && document.querySelector(".reader-body pre").textContent.startsWith("Subject: Message B")`);
  await click(`button[data-tab="text"]`);
  await click(`button[data-tab="raw"]`);
  await sleep(200);
  equal((await calls()).filter((c) => c === rawKey).length, 1, "raw reads");
});

await check("mail: the end of a delete job clears the selection; the delete carries the message id", async () => {
  await click(`button[data-tab="text"]`);
  await browser.exec(`[...document.querySelectorAll(".reader button")].find((b) => b.textContent === "Delete").click();`);
  await browser.waitPage("the delete confirmation", `document.getElementById("confirm-dialog").open`);
  equal(await page(`document.getElementById("confirm-title").textContent`), "Delete this message?", "title");
  // A job list asked for before the delete existed and answered after the
  // delete's own answer: it must not make the page forget the job it started.
  await browser.exec(`window.__heldJobs = []; const fetchNow = window.fetch;
    window.fetch = (url, init) => { const answer = fetchNow(url, init);
      if (window.__heldJobs && String(url).startsWith("/api/jobs")) return new Promise((resolve) => window.__heldJobs.push(() => resolve(answer)));
      return answer; };`);
  await browser.waitPage("a job list held", `window.__heldJobs.length > 0`);
  await click("#confirm-ok");
  await waitFor("the delete", async () => (await calls()).includes(`mail delete mail ${MESSAGE.plainB} --yes --json`));
  await browser.waitPage("the delete's own answer", `document.getElementById("activity-title").textContent.startsWith("Delete")`);
  await browser.exec(`const held = window.__heldJobs; window.__heldJobs = null; for (const release of held) release();`);
  await browser.waitPage("the selection cleared", `document.getElementById("mail-heading").textContent === "Select a message" && !document.querySelector('.mail-item[aria-current="true"]')`);
});

await check("mail: the pager at 25 of 26 and 25 of 25, and a service change resets the page", async () => {
  equal(await page(`[document.getElementById("mail-previous").disabled, document.getElementById("mail-range").textContent, document.getElementById("mail-next").disabled]`), [true, "1–25", false], "25 of 26");
  await click("#mail-next");
  await browser.waitPage("the second page", `document.querySelectorAll(".mail-item").length === 1 && document.getElementById("mail-range").textContent === "26–26"`);
  equal(await page(`document.getElementById("mail-next").disabled`), true, "last page");
  await browser.exec(`const s = document.getElementById("mail-service"); s.value = "catcher"; s.dispatchEvent(new Event("change"));`);
  await browser.waitPage("the other mailbox", `document.querySelectorAll(".mail-item").length === 25 && document.getElementById("mail-range").textContent === "1–25"`);
  equal(await page(`document.getElementById("mail-next").disabled`), true, "25 of 25");
  expect((await calls()).includes("mail list catcher --offset 0 --json"), "read from offset 0");
  await browser.exec(`const s = document.getElementById("mail-service"); s.value = "oldmail"; s.dispatchEvent(new Event("change"));`);
  await browser.waitPage("the stopped service's failure", `document.getElementById("failures").textContent === "Mail List: Mailpit is unavailable; check that the selected service is running"`);

  // The last Mailpit service gone: the next refresh shows the invitation.
  const services = canned(beacon)["services --json"];
  const withoutMail = { result: { ...services.result, data: services.result.data.filter((s) => s.kind !== "mailpit") } };
  await fixture.control("POST", "/canned", { "services --json": withoutMail });
  await browser.waitPage("the invitation", `document.querySelector("#content code") && document.querySelector("#content code").textContent === "vqx service add mailpit --name mail" && !document.getElementById("mail-service")`);
  await fixture.control("POST", "/canned", { "services --json": services });
  await browser.waitPage("the mail view again", `document.getElementById("mail-service") !== null`);
});

await check("a hidden page makes no requests and polls again when shown", async () => {
  await browser.exec(`Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" }); document.dispatchEvent(new Event("visibilitychange"));`);
  await sleep(300);
  const before = (await log()).length;
  await sleep(2000);
  equal((await log()).length, before, "requests while hidden");
  await browser.exec(`delete document.visibilityState; document.dispatchEvent(new Event("visibilitychange"));`);
  await waitFor("a poll when shown", async () => (await log()).slice(before).some((r) => r.target === "/api/jobs"));
});

await check("the look: palettes, sidebar widths, stacked layout and the icon, on screenshots", async () => {
  await navigate("overview");
  const shot = async (name, width, height = 800) => {
    await browser.cdp("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
    await sleep(150);
    return browser.screenshot(path.join(outDir, name + ".png"));
  };
  const layout = () =>
    page(`(() => { const s = document.querySelector(".sidebar").getBoundingClientRect(); const n = document.getElementById("nav").getBoundingClientRect(); const c = document.getElementById("content").getBoundingClientRect(); const b = [...document.querySelectorAll("#nav button")].map((x) => x.getBoundingClientRect());
      const icon = document.querySelector(".brand img").getBoundingClientRect();
      return { sidebar: s.width, page: document.documentElement.clientWidth, navBottom: n.bottom, contentTop: c.top, navRow: b.every((r) => Math.abs(r.top - b[0].top) < 2), icon: [Math.round(icon.left + icon.width / 2), Math.round(icon.top + icon.height / 2), document.querySelector(".brand img").naturalWidth] }; })()`);

  for (const scheme of ["light", "dark"]) {
    await browser.cdp("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: scheme }] });
    const image = await shot(`overview-${scheme}-1280`, 1280);
    const l = await layout();
    equal(l.sidebar, 218, "sidebar at 1280");
    const expected = scheme === "light" ? { sidebar: "#f2f3f5", page: "#f8f9fb" } : { sidebar: "#1b1d21", page: "#17191d" };
    equal([hex(image.at(100, 420)), hex(image.at(230, 420))], [expected.sidebar, expected.page], scheme + " palette");
    equal(hex(image.at(l.icon[0] - 10, l.icon[1] - 10)), "#202124", scheme + " icon background");
    expect(l.icon[2] > 0, "icon loaded");
    let brightest = 0;
    for (let dx = -8; dx <= 8; dx++) for (let dy = -3; dy <= 3; dy++) brightest = Math.max(brightest, ...image.at(l.icon[0] + dx, l.icon[1] + dy));
    expect(brightest > 0xc0, "white letters in the icon");
  }
  await browser.cdp("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: "light" }] });
  await shot("overview-light-800", 800);
  const narrow = await layout();
  expect(narrow.sidebar < 218 && narrow.sidebar > 100, "narrower sidebar below 900 px: " + narrow.sidebar);
  await shot("overview-light-600", 600, 900);
  const stacked = await layout();
  expect(stacked.navRow && stacked.navBottom <= stacked.contentTop && stacked.sidebar === stacked.page, "horizontal navigation above the content: " + JSON.stringify(stacked));
  for (const view of ["sites", "mail", "diagnostics"]) {
    await browser.cdp("Emulation.setDeviceMetricsOverride", { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await navigate(view);
    await sleep(200);
    await browser.screenshot(path.join(outDir, `${view}-light-1280.png`));
  }
  await browser.cdp("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: "dark" }] });
  await navigate("services");
  await sleep(200);
  await browser.screenshot(path.join(outDir, "services-dark-1280.png"));
  await browser.cdp("Emulation.setEmulatedMedia", { features: [] });
  await browser.cdp("Emulation.clearDeviceMetricsOverride");
});

await check("sign out posts the logout and forgets the credentials", async () => {
  await click("#signout");
  await browser.waitPage("the sign-in view", `document.getElementById("signin-message").textContent === ${JSON.stringify(SIGNED_OUT)}`);
  equal(await page(`[sessionStorage.getItem("vqx-dashboard-session"), document.getElementById("shell").hidden, document.getElementById("content").childElementCount]`), [null, true, 0], "state after sign-out");
  const logout = (await log()).filter((r) => r.target === "/api/logout");
  equal(logout.length, 1, "logout posts");
  expect(logout[0].method === "POST" && logout[0].authorization.startsWith("Bearer ") && logout[0].csrf.length === 64, "logout headers");
});

await check("a session idle for 30 minutes returns to the sign-in view", async () => {
  const { token } = await fixture.control("POST", "/restart");
  await collectProblems();
  await browser.go("about:blank");
  await browser.go(fixture.origin + "/#" + token);
  await signedIn();
  await fixture.control("POST", "/clock?seconds=" + 31 * 60);
  await browser.waitPage("the session's end", `document.getElementById("signin-message").textContent === ${JSON.stringify(SESSION_ENDED)} && document.getElementById("shell").hidden`);
});

await check("no policy violation, console error, foreign request or beacon", async () => {
  await collectProblems();
  equal(problems, [], "problems");
  const allowed = /^\/(|(app|readers)\.js|app\.css|favicon\.svg|api\/(session|logout|jobs|action|read\?.*))$/;
  const odd = (await log()).map((r) => r.target).filter((t) => !allowed.test(t));
  equal(odd, [], "requests outside the page's own paths");
  equal((await fixture.control("GET", "/beacons")).count, 0, "beacons");
});

await browser.quit();
fixture.child.kill("SIGTERM");
const failed = results.filter((r) => !r.ok);
console.log(`# ${results.length - failed.length} of ${results.length} passed in ${Date.now() - started} ms`);
process.exit(failed.length === 0 ? 0 : 1);
