// The fixture dashboard's canned answers: every section in the states the
// page must show, hostile application data pointing at a beacon that must
// never be fetched, and mailboxes of 25 and 26 messages.
export const MESSAGE = {
  hostile: "hostileMessage000001",
  large: "largeMessage00000001",
  plainA: "plainMessageA0000001",
  plainB: "plainMessageB0000001",
  comments: "commentsMessage00001",
  flat: "flatMessage000000001",
};
// Messages of 200,000 characters of opening tags nested without end, each
// shape the browser's parser builds its own way, and the text that follows
// the deepest of them. In the last one each paragraph ends at the block after
// it, which closes the bold inside: the browser reopens every formatting
// element so closed at each text.
export const DEEPEST_TEXT = "Deepest text";
export const NESTED = [
  { id: "nestedBoldMessage001", subject: "Nested bold", unit: "<b>" },
  { id: "nestedTableMessage01", subject: "Nested tables", unit: "<table><tr><td>" },
  { id: "nestedListMessage001", subject: "Nested lists", unit: "<ul><li>" },
  { id: "nestedDivMessage0001", subject: "Nested blocks", unit: "<div>" },
  { id: "nestedMixedMessage01", subject: "Nested mixture", unit: "<div><font><table><tr><td><ul><li><i><p>" },
  { id: "reopenedMessage00001", subject: "Reopened formatting", unit: (i) => `<p><b class="c${i}"><div>t` },
].map((shape) => ({ ...shape, html: nestedHTML(shape.unit) }));

function nestedHTML(unit) {
  const size = 200000 - DEEPEST_TEXT.length;
  let html = "";
  for (let i = 0; ; i++) {
    const next = typeof unit === "function" ? unit(i) : unit;
    if (html.length + next.length > size) break;
    html += next;
  }
  return html + " ".repeat(size - html.length) + DEEPEST_TEXT;
}
// A message of the same size whose paragraphs follow one another, the
// browser's easiest case: the page tests time the others against it.
export const FLAT_HTML = "<p>Paragraph</p>\n".repeat(Math.floor(200000 / "<p>Paragraph</p>\n".length));
export const EVENT_ID = "0123456789abcdef0123456789abcdef";
export const BACKUP_ID = "backup-2026-12-01";

function site(domain, { kind = "php", enabled = true, worker = true, tls = "local", health, healthPath = "/up", capture = false } = {}) {
  return {
    site: { domain, kind, enabled, runtimeVersion: kind === "php" ? "8.10" : "22", root: "/home/dev/" + domain, upstream: "", tls, healthPath, capture },
    workerRunning: worker,
    health: health || { configured: false, stale: false, healthy: false, state: "not-configured" },
  };
}

export function sitesAnswer(count) {
  const sites = [];
  for (let i = 0; i < count; i++) sites.push(site(`site${i}.test`));
  return { sites, routerRunning: true, configurationApplied: true };
}

function messages(prefix, count, start = 0) {
  const list = [];
  for (let i = start; i < start + count; i++) {
    const id = (prefix + "Message" + String(i).padStart(6, "0")).padEnd(20, "0");
    list.push({ ID: id, Subject: `${prefix} message ${i}`, From: { Name: "Sender " + i, Address: `s${i}@example.test` }, Created: "2026-12-15T09:00:00Z" });
  }
  return list;
}

export function canned(beacon) {
  const hostileHTML =
    `<html><head><title>t</title><style>body{background:url(${beacon}?style)}</style>` +
    `<script>window.top.__mailScript = 1; document.title = "owned";</script></head><body>` +
    `<p onclick="window.top.__mailScript = 2" style="color: #123456" data-x="1">Visible paragraph</p>` +
    `<img src="${beacon}?img" onerror="window.top.__mailScript = 3">` +
    `<form action="${beacon}?form"><input name="x" value="Form field"><button>Send</button></form>` +
    `<a href="${beacon}?link" target="_blank" title="keeps title">Link text</a>` +
    `<div><span class="c" ONMOUSEOVER="x()">Nested text</span></div>` +
    `<svg><a href="${beacon}?svg"><text>svg text</text></a></svg>` +
    `<iframe src="${beacon}?frame"></iframe><object data="${beacon}?object"></object>` +
    `<table><tr><td bgcolor="#eeeeee">Cell text</td></tr></table>` +
    // Handlers the way a tokenizer might miss them.
    `<body onload="window.top.__mailScript = 4"><a href="javascript:window.top.__mailScript = 5">Script link</a>` +
    `<img/onerror="window.top.__mailScript = 6"/src=x><p title='a" onclick="b' =onmouseover=x>Quoted title</p>` +
    `<!--><img src=x onerror="window.top.__mailScript = 7">--><details open ontoggle="window.top.__mailScript = 8">d</details>` +
    `<svg onload="window.top.__mailScript = 9"></svg><math><mi xlink:href="javascript:1">m</mi></math></body></html>`;
  const large = "<p>" + "x".repeat(262145 - 7) + "</p>";
  // 200,022 characters of empty comments, within both size limits.
  const comments = "<!---->\r\n".repeat(22222);
  const mailFirst = [
    { ID: MESSAGE.hostile, Subject: "Hostile <b>subject</b>", From: { Name: "Mallory", Address: "m@example.test" }, Created: "2026-12-15T09:00:00Z" },
    { ID: MESSAGE.large, Subject: "Large message", From: "plain sender <p@example.test>", Created: "2026-12-15T09:01:00Z" },
    { ID: MESSAGE.plainA, Subject: "Message A", From: { Name: "Alice", Address: "a@example.test" }, Created: "2026-12-15T09:02:00Z" },
    { ID: MESSAGE.plainB, Subject: "Message B", From: { Name: "", Address: "b@example.test" }, Created: "2026-12-15T09:03:00Z" },
    { ID: MESSAGE.comments, Subject: "Empty comments", From: { Name: "", Address: "c@example.test" }, Created: "2026-12-15T09:04:00Z" },
    { ID: MESSAGE.flat, Subject: "Flat paragraphs", From: { Name: "", Address: "f@example.test" }, Created: "2026-12-15T09:04:30Z" },
    ...NESTED.map((shape) => ({ ID: shape.id, Subject: shape.subject, From: { Name: "", Address: "n@example.test" }, Created: "2026-12-15T09:05:00Z" })),
    ...messages("inbox", 19 - NESTED.length, 6 + NESTED.length),
  ];
  const result = (value) => ({ result: value });
  const error = (text) => ({ error: text });
  return {
    "sites --json": result({
      sites: [
        site("healthy.test", { health: { configured: true, stale: false, healthy: true, state: "healthy" } }),
        site("pending.test", { health: { configured: true, stale: true, healthy: false, state: "pending" } }),
        site("stale.test", { health: { configured: true, stale: true, healthy: false, state: "stale" } }),
        site("broken.test", { tls: "auto", health: { configured: true, stale: false, healthy: false, state: "unhealthy" } }),
        site("plain.test", { kind: "node", tls: "off", healthPath: "" }),
        site("stopped.test", { enabled: false, worker: false, health: { configured: true, stale: false, healthy: false, state: "stopped" } }),
        site(`evil<img src="${beacon}?site">.test`, { kind: "static", tls: "off", healthPath: "" }),
      ],
      routerRunning: true,
      configurationApplied: true,
    }),
    "services --json": result({
      ok: true,
      message: "",
      data: [
        { name: "db", kind: "mysql", version: "8.4.3", port: 3306, autoStart: true, status: "running", recoveryRequired: false },
        { name: "cache", kind: "redis", version: "7.0.15", port: 6379, autoStart: false, status: "running", recoveryRequired: false },
        { name: "pg", kind: "postgresql", version: "16.4", port: 5432, autoStart: false, status: "stopped", recoveryRequired: true },
        { name: "mail", kind: "mailpit", version: "1.21.0", port: 8025, autoStart: true, status: "running", recoveryRequired: false },
        { name: "catcher", kind: "mailpit", version: "1.21.0", port: 8026, autoStart: true, status: "running", recoveryRequired: false },
        { name: "oldmail", kind: "mailpit", version: "1.21.0", port: 8027, autoStart: false, status: "stopped", recoveryRequired: false },
      ],
    }),
    "runtimes --json": result({
      installed: [
        { id: "php-8.9.3", kind: "php", version: "8.9.3", compatibilityLine: "8.9" },
        { id: "php-8.10.1", kind: "php", version: "8.10.1", compatibilityLine: "8.10" },
        { id: "node-22.11.0", kind: "node", version: "22.11.0", compatibilityLine: "22" },
      ],
      defaults: { php: "php-8.10.1", node: "node-22.11.0" },
    }),
    "backup list --json": result({ plans: [{ plan: { name: "nightly", atUTC: "02:30", keep: 7, enabled: true }, running: false, lastError: "upload refused" }] }),
    "share list --json": result([{ share: { domain: "healthy.test", enabled: true }, url: "https://healthy-test.example.trycloudflare.com", ready: true, message: "" }]),
    "share zones --json": result([{ name: "example.dev" }]),
    "service backups db --json": result([
      { id: BACKUP_ID, createdAt: "2026-12-01T10:00:00Z", kind: "mysql", version: "8.4.3", bytes: 512 },
      { id: "backup-2026-12-02", createdAt: "2026-12-02T10:00:00Z", kind: "mysql", version: "8.4.3", bytes: 1536 },
      { id: "backup-2026-12-03", createdAt: "2026-12-03T10:00:00Z", kind: "mysql", version: "8.4.3", bytes: 2097152 },
      { id: "backup-2026-12-04", createdAt: "not a time", kind: "mysql", version: "8.4.3", bytes: 5368709120 },
    ]),
    "service update-check cache --json": result({ updateAvailable: true, latestVersion: "7.2.4", currentVersion: "7.0.15" }),
    "php available --json": result([
      { id: "php-8.10.2", version: "8.10.2", compatibilityLine: "8.10" },
      { id: "php-8.9.3-r2", version: "8.9.3", compatibilityLine: "8.9" },
      { id: "php-8.8.20", version: "8.8.20", compatibilityLine: "8.8" },
    ]),
    "php available --json --preview": result([{ id: "php-8.11.0RC2", version: "8.11.0RC2", compatibilityLine: "8.11" }]),
    "node available --json": result([{ id: "node-24.1.0", version: "24.1.0", compatibilityLine: "24" }]),
    "bun available --json": result([{ id: "bun-1.1.30", version: "1.1.30", compatibilityLine: "1.1" }]),
    "capture status --json": result({ enabled: true, listening: false }),
    "capture list --json": result([
      {
        id: EVENT_ID,
        kind: "exception",
        preview: `<img src="${beacon}?event" onerror="window.top.__eventScript = 1">Boom`,
        project: "shop",
        file: "/home/dev/shop/index.php",
        line: 12,
        receivedAt: "2026-12-15T10:00:00Z",
      },
    ]),
    [`capture show ${EVENT_ID} --json`]: result({
      receivedAt: "2026-12-15T10:00:00Z",
      payload: { kind: "exception", project: "shop", message: `<script>window.top.__eventScript = 2</script><b>bold</b>` },
    }),
    "mail list mail --offset 0 --json": result({ messages: mailFirst, total: 26 }),
    "mail list mail --offset 25 --json": result({ messages: messages("inbox", 1, 25), total: 26 }),
    "mail list catcher --offset 0 --json": result({ messages: messages("catch", 25), total: 25 }),
    "mail list oldmail --offset 0 --json": error("Mailpit is unavailable; check that the selected service is running"),
    [`mail show mail ${MESSAGE.hostile} --json`]: result({ Subject: "Hostile <b>subject</b>", From: { Name: "Mallory", Address: "m@example.test" }, Date: "2026-12-15T09:00:00Z", Text: "plain", HTML: hostileHTML }),
    [`mail show mail ${MESSAGE.large} --json`]: result({ Subject: "Large message", From: "plain sender <p@example.test>", Created: "2026-12-15T09:01:00Z", Text: "", HTML: large }),
    [`mail show mail ${MESSAGE.comments} --json`]: result({ Subject: "Empty comments", From: { Name: "", Address: "c@example.test" }, Text: "", HTML: comments }),
    [`mail show mail ${MESSAGE.flat} --json`]: result({ Subject: "Flat paragraphs", From: { Name: "", Address: "f@example.test" }, Text: "", HTML: FLAT_HTML }),
    ...Object.fromEntries(
      NESTED.map((shape) => [`mail show mail ${shape.id} --json`, result({ Subject: shape.subject, From: { Name: "", Address: "n@example.test" }, Text: "", HTML: shape.html })]),
    ),
    [`mail show mail ${MESSAGE.plainA} --json`]: result({ Subject: "Message A", From: { Name: "Alice", Address: "a@example.test" }, Text: "Body A", HTML: "" }),
    [`mail show mail ${MESSAGE.plainB} --json`]: result({ Subject: "Message B", From: { Name: "", Address: "b@example.test" }, Text: "Body B <i>not markup</i>", HTML: "" }),
    [`mail raw mail ${MESSAGE.plainB} --json`]: result({ id: MESSAGE.plainB, raw: "Subject: Message B\r\n\r\nBody B" }),
    // Actions.
    "service stop cache --json": result({ ok: true, message: "stopped", data: {} }),
    [`service restore db ${BACKUP_ID} --yes --json`]: result({ ok: true }),
    "php install 8.11.0RC2 --preview --json": result({ installed: true }),
    [`mail delete mail ${MESSAGE.plainB} --yes --json`]: result({ id: MESSAGE.plainB, deleted: true }),
  };
}
