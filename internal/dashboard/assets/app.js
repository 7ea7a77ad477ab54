// The dashboard page's foundation, loaded first: its constants and state, the
// element and formatting helpers, the API client with its read queue, the
// building blocks every view is drawn from and access to the data read. The
// page's scripts share one global scope; each later part adds its own. This
// file and the views' files after it are served joined as one script, in the
// order the build names them (internal/dashboard/CMakeLists.txt).
// Everything received is inserted as text; nothing here parses markup.
"use strict";

const STORAGE_KEY = "vqx-dashboard-session";
const READS_IN_FLIGHT = 2;
const JOB_POLL_MS = 1200;
const REFRESH_MS = 15000;
const SIGNED_OUT_TEXT = "Signed out. Restart vqx dashboard for a new private link.";
const REQUEST_FAILED = "The request could not be completed.";

const state = {
  credentials: null,
  page: "overview",
  data: {},
  failures: {},
  busy: false,
  lastJob: "",
  filter: "",
  lastSnapshot: "",
  refreshing: false,
  refreshAgain: false,
  includePreview: false,
  catalog: { php: [], node: [], bun: [] },
  // Grows on every sign-in and sign-out so answers of an earlier session are dropped.
  epoch: 0,
  starting: false,
  polling: false,
  // Grows when an action's job is answered: a job list asked for before then
  // may not hold that job yet, and is dropped.
  jobsStarted: 0,
};

const VIEWS = {
  overview: { title: "Overview", tagline: "Your sites and services at a glance.", sections: ["sites", "services"], drawn: ["runtimes"] },
  sites: { title: "Sites", tagline: "Local websites served by the router.", sections: ["sites"] },
  services: { title: "Services", tagline: "Databases, caches and mail catchers on this computer.", sections: ["services"] },
  runtimes: { title: "Runtimes", tagline: "PHP, Node.js and Bun versions installed for your projects.", sections: ["runtimes"] },
  sharing: { title: "Sharing", tagline: "Public links to local sites.", sections: ["shares"], drawn: ["sites"] },
  mail: { title: "Mail", tagline: "Messages caught by your local mail services.", sections: ["mail-list"], drawn: ["services"] },
  diagnostics: { title: "Diagnostics", tagline: "Errors, logs and queries captured from PHP sites.", sections: ["capture-status", "capture-events"], drawn: ["sites"] },
  backups: { title: "Backups", tagline: "Database snapshots and scheduled offsite copies.", sections: ["plans", "services"] },
};

// The sections a view draws from: those whose failures it lists, the ones in
// "drawn", and the sites and services the navigation counts.
function drawnBy(page, section) {
  const view = VIEWS[page];
  if (!view || section === "sites" || section === "services") return true;
  return view.sections.includes(section) || (view.drawn || []).includes(section);
}
const NAV = ["overview", "sites", "services", "runtimes", "sharing", "mail", "diagnostics", "backups"];

const CONFIRMED = new Set(["stop", "restart", "backup", "update", "rollback", "restore", "run", "clear", "disable", "delete", "site"]);
const TYPED = new Set(["restore", "rollback"]);
const FRIENDLY = { php: "PHP", node: "Node.js", bun: "Bun", mysql: "MySQL", postgresql: "PostgreSQL", redis: "Redis" };

// ---------------------------------------------------------------- helpers

function $(id) {
  return document.getElementById(id);
}

// An element with properties and children; strings become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = String(value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key === "disabled" || key === "hidden" || key === "checked" || key === "selected") node[key] = Boolean(value);
    else if (key === "value") node.value = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.appendChild(typeof child === "string" || typeof child === "number" ? document.createTextNode(String(child)) : child);
  }
  return node;
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function friendly(word) {
  const w = text(word);
  if (FRIENDLY[w]) return FRIENDLY[w];
  return w
    .split("-")
    .filter(Boolean)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(" ");
}

function pad(n) {
  return String(n).padStart(2, "0");
}

function localTime(value) {
  if (!value) return "";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleString();
}

function localDate(value) {
  if (!value) return "";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString() + " " + pad(d.getHours()) + ":" + pad(d.getMinutes());
}

function formatSize(bytes) {
  let n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit++;
  }
  return unit === 0 ? Math.round(n) + " B" : n.toFixed(1) + " " + units[unit];
}

// Compatibility lines such as "8.10" and "8.9", newest first.
function compareLinesDescending(a, b) {
  const pa = text(a).split(/[^0-9]+/).filter(Boolean).map(Number);
  const pb = text(b).split(/[^0-9]+/).filter(Boolean).map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? -1;
    const y = pb[i] ?? -1;
    if (x !== y) return y - x;
  }
  return text(b).localeCompare(text(a));
}

// The daemon's response envelope, printed by commands that ask the daemon.
function unwrap(value) {
  if (value && typeof value === "object" && !Array.isArray(value) && "ok" in value && "data" in value) return value.data;
  return value;
}

function listOf(value) {
  if (Array.isArray(value)) return value;
  if (value && typeof value === "object" && Array.isArray(value.plans)) return value.plans;
  return [];
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// ---------------------------------------------------------------- API client

async function api(path, options = {}) {
  const method = options.method || "GET";
  const headers = {};
  if (state.credentials) headers.Authorization = "Bearer " + state.credentials.session;
  const init = { method, headers, cache: "no-store", credentials: "omit" };
  if (method === "POST") {
    headers["Content-Type"] = "application/json";
    if (state.credentials) headers["X-VQX-CSRF"] = state.credentials.csrf;
    init.body = JSON.stringify(options.body === undefined ? {} : options.body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (_) {
    throw new Error(REQUEST_FAILED);
  }
  let body = null;
  try {
    body = await response.json();
  } catch (_) {
    body = null;
  }
  if (!response.ok) {
    const message = isObject(body) && typeof body.error === "string" && body.error ? body.error : REQUEST_FAILED;
    if (response.status === 401 && path !== "/api/session" && state.credentials) signedOut(message);
    throw new Error(message);
  }
  return body;
}

// Reads wait in arrival order; at most two are in flight.
const readQueue = [];
let readsInFlight = 0;

function read(scope, options = {}) {
  return new Promise((resolve, reject) => {
    readQueue.push({ scope, options, resolve, reject });
    pumpReads();
  });
}

function pumpReads() {
  while (readsInFlight < READS_IN_FLIGHT && readQueue.length > 0) {
    const item = readQueue.shift();
    if (!state.credentials) {
      item.reject(new Error(REQUEST_FAILED));
      continue;
    }
    const query = new URLSearchParams({ scope: item.scope });
    for (const key of ["name", "kind", "preview", "id", "offset"]) {
      const value = item.options[key];
      if (value !== undefined && value !== null && value !== "" && value !== false) query.set(key, String(value));
    }
    readsInFlight++;
    // The slot is freed before the answer is handed on, so the next read is
    // on its way while the page draws this one.
    api("/api/read?" + query.toString())
      .then((body) => unwrap(isObject(body) ? body.data : null))
      .finally(() => {
        readsInFlight--;
        pumpReads();
      })
      .then(item.resolve, item.reject);
  }
}

// ---------------------------------------------------------------- building blocks

function panel(title, options = {}, ...children) {
  const head = el("div", { class: "panel-head" }, el("div", { class: "row-main" }, el("h2", { text: title }), options.description ? el("p", { class: "description muted", text: options.description }) : null));
  if (options.actions) append(head, [el("div", { class: "row-actions" }, options.actions)]);
  return el("section", { class: "panel" }, head, children);
}

function rows(items) {
  return el("div", { class: "rows" }, items);
}

function row({ dot, title, tags = [], meta = [], actions = [] }) {
  return el(
    "div",
    { class: "row", "data-name": title },
    dot === undefined ? null : el("span", { class: dot ? "dot on" : "dot", title: dot ? "Running" : "Not running" }),
    el(
      "div",
      { class: "row-main" },
      el("div", { class: "row-title" }, el("span", { text: title }), tags),
      meta.filter(Boolean).length ? el("div", { class: "row-meta", text: meta.filter(Boolean).join(" · ") }) : null,
    ),
    actions.length ? el("div", { class: "row-actions" }, actions) : null,
  );
}

function tag(label, kind) {
  return el("span", { class: kind ? "tag " + kind : "tag", text: label });
}

function empty(message, command) {
  return el("div", { class: "empty" }, el("p", { class: "muted", text: message }), command ? el("code", { class: "command", text: command }) : null);
}

function viewAll(page) {
  return el("button", { type: "button", onclick: () => navigate(page), text: "View all" });
}

// ---------------------------------------------------------------- data access

function sitesData() {
  const value = state.data.sites;
  return isObject(value) ? value : {};
}

function sites() {
  const list = sitesData().sites;
  return Array.isArray(list) ? list.filter(isObject) : [];
}

function services() {
  return listOf(state.data.services).filter(isObject);
}

function siteOf(entry) {
  return isObject(entry.site) ? entry.site : {};
}

function siteRunning(entry) {
  const info = sitesData();
  return siteOf(entry).enabled === true && entry.workerRunning === true && info.routerRunning === true && info.configurationApplied === true;
}

function serviceRunning(service) {
  return service.status === "running";
}

function shares() {
  return listOf(state.data.shares).filter(isObject);
}

function shareFor(domain) {
  return shares().find((entry) => isObject(entry.share) && entry.share.domain === domain);
}

function runtimesData() {
  const value = state.data.runtimes;
  return isObject(value) ? value : {};
}

function installedRuntimes() {
  const list = runtimesData().installed;
  return Array.isArray(list) ? list.filter(isObject) : [];
}
