// The dashboard page: sign-in, the API client, polling, jobs, dialogs and the
// overview, sites, services, runtimes, sharing and backups views. Everything
// received is inserted as text; nothing here parses markup.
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
};

const VIEWS = {
  overview: { title: "Overview", tagline: "Your sites and services at a glance.", sections: ["sites", "services"] },
  sites: { title: "Sites", tagline: "Local websites served by the router.", sections: ["sites"] },
  services: { title: "Services", tagline: "Databases, caches and mail catchers on this computer.", sections: ["services"] },
  runtimes: { title: "Runtimes", tagline: "PHP, Node.js and Bun versions installed for your projects.", sections: ["runtimes"] },
  sharing: { title: "Sharing", tagline: "Public links to local sites.", sections: ["shares"] },
  mail: { title: "Mail", tagline: "Messages caught by your local mail services.", sections: ["mail-list"] },
  diagnostics: { title: "Diagnostics", tagline: "Errors, logs and queries captured from PHP sites.", sections: ["capture-status", "capture-events"] },
  backups: { title: "Backups", tagline: "Database snapshots and scheduled offsite copies.", sections: ["plans", "services"] },
};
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

// ---------------------------------------------------------------- sign-in

function storeCredentials(credentials) {
  try {
    sessionStorage.setItem(STORAGE_KEY, JSON.stringify(credentials));
  } catch (_) {
    // A tab without storage still works until it is reloaded.
  }
}

function storedCredentials() {
  let stored = null;
  try {
    stored = sessionStorage.getItem(STORAGE_KEY);
  } catch (_) {
    return null;
  }
  if (!stored) return null;
  try {
    const value = JSON.parse(stored);
    if (isObject(value) && typeof value.session === "string" && typeof value.csrf === "string") return value;
  } catch (_) {
    // Not JSON: treated as no credentials.
  }
  return null;
}

async function signIn(token) {
  const message = $("signin-message");
  message.textContent = "";
  $("signin-button").disabled = true;
  try {
    const credentials = await api("/api/session", { method: "POST", body: { token } });
    if (!isObject(credentials) || typeof credentials.session !== "string" || typeof credentials.csrf !== "string") {
      throw new Error(REQUEST_FAILED);
    }
    storeCredentials(credentials);
    $("signin-key").value = "";
    openShell(credentials);
  } catch (error) {
    message.textContent = error.message;
  } finally {
    $("signin-button").disabled = false;
  }
}

function openShell(credentials) {
  state.credentials = credentials;
  state.epoch++;
  state.page = "overview";
  state.lastSnapshot = "";
  $("signin").hidden = true;
  $("shell").hidden = false;
  $("brand-version").textContent = "VQX " + text(credentials.version);
  // The reads go out first; the empty shell is drawn while they travel.
  refresh();
  render();
  pollJobs();
}

function signedOut(message) {
  state.credentials = null;
  state.epoch++;
  state.data = {};
  state.failures = {};
  state.busy = false;
  state.starting = false;
  state.filter = "";
  state.lastSnapshot = "";
  state.catalog = { php: [], node: [], bun: [] };
  while (readQueue.length > 0) readQueue.shift().reject(new Error(message));
  for (const dialog of document.querySelectorAll("dialog")) {
    if (dialog.open) dialog.close("cancel");
  }
  $("detail-title").textContent = "";
  $("detail-body").replaceChildren();
  $("content").replaceChildren();
  $("failures").replaceChildren();
  $("failures").hidden = true;
  if (typeof clearPrivateReaders === "function") clearPrivateReaders();
  try {
    sessionStorage.removeItem(STORAGE_KEY);
  } catch (_) {
    // Nothing stored.
  }
  $("shell").hidden = true;
  $("activity").hidden = true;
  $("signin").hidden = false;
  $("signin-message").textContent = message;
}

async function signOut() {
  try {
    await api("/api/logout", { method: "POST", body: {} });
  } catch (_) {
    // Signed out locally whatever the server says.
  }
  if (state.credentials) signedOut(SIGNED_OUT_TEXT);
  else $("signin-message").textContent = SIGNED_OUT_TEXT;
}

// ---------------------------------------------------------------- refresh and polling

function visible() {
  return document.visibilityState === "visible";
}

async function refresh(force = false) {
  if (!state.credentials) return;
  if (state.refreshing) {
    // A refresh asked for meanwhile (a finished job, a view change) runs
    // once the current one ends, so its result is never older than the ask.
    state.refreshAgain = state.refreshAgain || { force };
    if (force) state.refreshAgain.force = true;
    return;
  }
  state.refreshing = true;
  $("refresh").disabled = true;
  const epoch = state.epoch;
  const sections = ["sites", "services", "runtimes", "plans", "shares"];
  if (state.page === "diagnostics") sections.push("capture-status", "capture-events");
  // Each answer is drawn as it arrives: the overview needs only the first
  // two reads, not the slowest of all.
  const paintIfChanged = () => {
    if (snapshot() !== state.lastSnapshot) render();
  };
  const tasks = sections.map((section) =>
    read(section).then(
      (value) => {
        if (epoch !== state.epoch) return;
        state.data[section] = value;
        delete state.failures[section];
        paintIfChanged();
      },
      (error) => {
        if (epoch !== state.epoch) return;
        state.failures[section] = error.message;
        paintIfChanged();
      },
    ),
  );
  if (state.page === "mail" && typeof loadMailList === "function") tasks.push(loadMailList());
  await Promise.all(tasks);
  state.refreshing = false;
  $("refresh").disabled = false;
  if (epoch !== state.epoch) return;
  const now = new Date();
  $("checked").textContent = "Checked " + pad(now.getHours()) + ":" + pad(now.getMinutes());
  if (force || snapshot() !== state.lastSnapshot) render();
  const again = state.refreshAgain;
  state.refreshAgain = false;
  if (again) refresh(again.force);
}

async function pollJobs() {
  if (!state.credentials || state.polling) return;
  state.polling = true;
  const epoch = state.epoch;
  try {
    const body = await api("/api/jobs");
    if (epoch !== state.epoch) return;
    const jobs = isObject(body) && Array.isArray(body.jobs) ? body.jobs : [];
    const newest = jobs.length > 0 ? jobs[jobs.length - 1] : null;
    const wasBusy = state.busy;
    state.busy = jobs.some((job) => job.status === "running");
    if (newest && (newest.id !== state.lastJob || wasBusy || state.busy)) {
      state.lastJob = newest.id;
      showJob(newest);
    }
    if (wasBusy && !state.busy) {
      if (newest && newest.scope === "mail" && typeof mailJobFinished === "function") mailJobFinished();
      render();
      refresh(true);
    } else if (wasBusy !== state.busy) {
      render();
    }
  } catch (_) {
    // The next poll tries again; a 401 has already signed the page out.
  } finally {
    state.polling = false;
  }
}

function startTimers() {
  setInterval(() => {
    if (state.credentials && visible()) pollJobs();
  }, JOB_POLL_MS);
  setInterval(() => {
    if (state.credentials && visible() && !state.busy) refresh();
  }, REFRESH_MS);
}

// ---------------------------------------------------------------- activity panel

function showJob(job) {
  const title = friendly(job.action) + (job.name ? " · " + job.name : "");
  let message = "Completed successfully.";
  const running = job.status === "running";
  if (running) {
    message = "Working safely in the background. You can keep browsing.";
  } else if (job.status === "failed") {
    message = text(job.error) || "The operation failed.";
  } else if (job.scope === "site" && job.action === "health") {
    const result = isObject(unwrap(job.result)) ? unwrap(job.result) : {};
    if (result.healthy === true) message = "Application is healthy. HTTP " + text(result.receivedStatus) + ".";
    else if (result.configured === false) message = "No application health endpoint is configured.";
    else message = "Health check complete.";
  }
  showActivity(title, message, running);
}

function showNotice(title, message) {
  showActivity(title, message, false);
}

function showActivity(title, message, running) {
  $("activity-title").textContent = title;
  $("activity-message").textContent = message;
  $("activity-progress").hidden = !running;
  $("activity-dismiss").hidden = running;
  $("activity").hidden = false;
}

// ---------------------------------------------------------------- dialogs

function confirmAction(action) {
  const dialog = $("confirm-dialog");
  const name = text(action.name);
  let title;
  if (action.scope === "mail") title = "Delete this message?";
  else if (action.scope === "capture" && action.action === "site") {
    title = (action.enabled ? "Enable" : "Disable") + " diagnostics for " + name + "?";
  } else title = friendly(action.action) + " " + name + "?";
  $("confirm-title").textContent = title;
  $("confirm-description").textContent = consequence(action);
  const label =
    action.scope === "capture" && action.action === "site" ? (action.enabled ? "Enable" : "Disable") : friendly(action.action);
  const ok = $("confirm-ok");
  ok.textContent = label;
  const typed = TYPED.has(action.action);
  const input = $("confirm-input");
  input.value = "";
  $("confirm-typed").hidden = !typed;
  $("confirm-label").textContent = typed ? "Type " + name + " to confirm" : "";
  ok.disabled = typed;
  input.oninput = () => {
    ok.disabled = typed && input.value !== name;
  };
  return new Promise((resolve) => {
    dialog.returnValue = "";
    const done = () => {
      dialog.removeEventListener("close", done);
      resolve(dialog.returnValue === "confirm" && (!typed || input.value === name));
    };
    dialog.addEventListener("close", done);
    dialog.showModal();
    (typed ? input : $("confirm-cancel")).focus();
  });
}

function consequence(action) {
  const { scope, action: word } = action;
  if (scope === "mail") return "The message is deleted from the mail service for good.";
  if (scope === "capture" && word === "clear") return "Every recorded diagnostics event is deleted.";
  if (scope === "capture" && word === "site") return "The site's PHP worker is redeployed with the new setting.";
  if (scope === "capture" && word === "disable") return "PHP sites stop sending new events; recorded events stay until you clear them.";
  if (scope === "share" && word === "stop") {
    return "Only the tunnel and the DNS record that VQX created are removed; the site keeps running locally.";
  }
  if (word === "restore" || word === "rollback") {
    return "The service's current data is replaced. The previous generation is kept so it can be recovered.";
  }
  if (scope === "site") return "The application's files are left as they are.";
  if (scope === "backup-plan") return "Each database is paused briefly while an encrypted snapshot is taken and uploaded.";
  return "The service is paused cleanly; connected clients may be disconnected.";
}

function openDetail(title, ...children) {
  $("detail-title").textContent = title;
  $("detail-body").replaceChildren(...children.flat().filter(Boolean));
  const dialog = $("detail-dialog");
  if (!dialog.open) dialog.showModal();
}

function closeDetail() {
  const dialog = $("detail-dialog");
  if (dialog.open) dialog.close();
}

// ---------------------------------------------------------------- actions

// Sends one action after its confirmation; ignored while a job runs.
async function runAction(action) {
  if (!state.credentials || state.busy || state.starting) return;
  if (CONFIRMED.has(action.action)) {
    const confirmed = await confirmAction(action);
    if (!confirmed || !state.credentials || state.busy || state.starting) return;
  }
  const body = { scope: action.scope, action: action.action };
  for (const key of ["name", "message", "kind", "version", "backup", "zone", "subdomain"]) {
    if (action[key] !== undefined && action[key] !== null && action[key] !== "") body[key] = String(action[key]);
  }
  if (typeof action.enabled === "boolean") body.enabled = action.enabled;
  if (action.preview === true) body.preview = true;
  body.confirm = action.scope === "mail" ? text(action.message) : text(action.name);
  state.starting = true;
  render();
  try {
    const job = await api("/api/action", { method: "POST", body });
    if (!state.credentials) return;
    state.lastJob = text(job && job.id);
    state.busy = true;
    showJob(job);
  } catch (error) {
    if (state.credentials) showNotice("Operation could not start", error.message);
  } finally {
    state.starting = false;
    if (state.credentials) render();
  }
}

function actionsLocked() {
  return state.busy || state.starting;
}

// A button that sends an action; disabled while a job runs.
function actionButton(label, action, extra = {}) {
  return el("button", {
    type: "button",
    class: extra.class,
    // "locked": disabled for a reason of its own, whether a job runs or not.
    "data-action": extra.disabled ? "locked" : "",
    disabled: actionsLocked() || extra.disabled,
    onclick: () => runAction(action),
    text: label,
  });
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

// ---------------------------------------------------------------- rendering

function snapshot() {
  return JSON.stringify({ data: state.data, failures: state.failures, busy: state.busy });
}

function render() {
  if (!state.credentials) return;
  state.lastSnapshot = snapshot();
  // The filter field is rebuilt: keep its focus and selection.
  const active = document.activeElement;
  const filterFocused = active && active.id === "filter";
  const selection = filterFocused ? [active.selectionStart, active.selectionEnd, active.selectionDirection] : null;

  renderNav();
  const view = VIEWS[state.page];
  $("view-title").textContent = view.title;
  $("view-tagline").textContent = view.tagline;
  renderFailures(view.sections);
  $("content").replaceChildren(...[renderView(state.page)].flat().filter(Boolean));
  // Buttons in an open dialog were drawn before the job started or ended.
  for (const button of $("detail-body").querySelectorAll("button[data-action]")) {
    button.disabled = actionsLocked() || button.dataset.action === "locked";
  }

  if (filterFocused) {
    const filter = $("filter");
    if (filter) {
      filter.focus();
      try {
        filter.setSelectionRange(selection[0], selection[1], selection[2] || "none");
      } catch (_) {
        // Not a text field any more.
      }
    }
  }
}

function renderNav() {
  const counts = { sites: sites().length, services: services().length };
  const nav = $("nav");
  nav.replaceChildren(
    ...NAV.map((page) =>
      el(
        "button",
        {
          type: "button",
          "data-page": page,
          "aria-current": state.page === page ? "page" : null,
          onclick: () => navigate(page),
        },
        el("span", { text: VIEWS[page].title }),
        page in counts ? el("span", { class: "count", text: String(counts[page]) }) : null,
      ),
    ),
  );
}

function renderFailures(sections) {
  const lines = sections.filter((section) => state.failures[section]).map((section) => el("div", { text: friendly(section) + ": " + state.failures[section] }));
  const box = $("failures");
  box.replaceChildren(...lines);
  box.hidden = lines.length === 0;
}

function navigate(page) {
  if (!VIEWS[page]) return;
  closeDetail();
  state.page = page;
  state.filter = "";
  render();
  if (page === "diagnostics" || page === "mail") refresh();
}

function renderView(page) {
  switch (page) {
    case "overview":
      return renderOverview();
    case "sites":
      return renderSites();
    case "services":
      return renderServices();
    case "runtimes":
      return renderRuntimes();
    case "sharing":
      return renderSharing();
    case "backups":
      return renderBackups();
    case "mail":
      return typeof renderMail === "function" ? renderMail() : null;
    case "diagnostics":
      return typeof renderDiagnostics === "function" ? renderDiagnostics() : null;
    default:
      return null;
  }
}

function filterField(placeholder) {
  return el("input", {
    id: "filter",
    class: "filter",
    type: "search",
    placeholder,
    "aria-label": placeholder,
    autocomplete: "off",
    spellcheck: "false",
    value: state.filter,
    oninput: (event) => {
      state.filter = event.target.value;
      render();
    },
  });
}

function figure(value, label) {
  return el("div", { class: "figure" }, el("strong", { text: value }), el("span", { class: "muted", text: label }));
}

function renderOverview() {
  const allSites = sites();
  const allServices = services();
  return [
    el(
      "div",
      { class: "figures" },
      figure(allSites.filter(siteRunning).length + " of " + allSites.length, "Sites running"),
      figure(allServices.filter(serviceRunning).length + " of " + allServices.length, "Services running"),
      figure(String(installedRuntimes().length), "Runtime versions installed"),
    ),
    panel("Sites", { actions: [viewAll("sites")] }, allSites.length ? rows(allSites.slice(0, 4).map(siteRow)) : emptySites()),
    panel("Services", { actions: [viewAll("services")] }, allServices.length ? rows(allServices.slice(0, 4).map(serviceRow)) : emptyServices()),
  ];
}

// ---------------------------------------------------------------- sites

function healthTag(health) {
  if (!isObject(health) || health.configured !== true) return null;
  // A deployed site that has not been probed yet reports "pending" with the
  // stale flag set; it is waiting, not out of date.
  if (health.state === "pending" || health.state === "unknown") return tag("Health pending", "info");
  if (health.stale === true) return tag("Health stale");
  if (health.healthy === true) return tag("Healthy", "good");
  return tag("Needs attention", "bad");
}

function tlsTag(tls) {
  if (tls === "off") return tag("HTTP");
  if (tls === "local") return tag("Local HTTPS");
  return tag("HTTPS");
}

function siteRow(entry) {
  const site = siteOf(entry);
  const domain = text(site.domain);
  const running = siteRunning(entry);
  const actions = [];
  if (site.enabled) actions.push(actionButton("Stop", { scope: "site", action: "stop", name: domain }));
  else actions.push(actionButton("Start", { scope: "site", action: "start", name: domain }));
  if (site.enabled) actions.push(actionButton("Restart", { scope: "site", action: "restart", name: domain }));
  if (running) {
    actions.push(
      el("button", {
        type: "button",
        "data-action": "",
        disabled: actionsLocked(),
        onclick: () => (shareFor(domain) ? navigate("sharing") : openShareForm(domain)),
        text: "Share",
      }),
    );
  }
  if (site.healthPath) actions.push(actionButton("Check health", { scope: "site", action: "health", name: domain }));
  return row({
    dot: running,
    title: domain,
    tags: [tlsTag(site.tls), healthTag(entry.health)],
    meta: [friendly(site.kind), text(site.runtimeVersion), text(site.root || site.upstream)],
    actions,
  });
}

function emptySites() {
  return empty("No sites yet. Add a project folder as a local site:", "vqx site add shop.test ~/projects/shop/public --type php");
}

function renderSites() {
  const needle = state.filter.toLowerCase();
  const shown = sites().filter((entry) => text(siteOf(entry).domain).toLowerCase().includes(needle));
  return [
    el("div", { class: "toolbar" }, filterField("Filter sites")),
    panel("Sites", {}, sites().length === 0 ? emptySites() : shown.length ? rows(shown.map(siteRow)) : empty("No site matches the filter.")),
  ];
}

// ---------------------------------------------------------------- services

function serviceRow(service) {
  const name = text(service.name);
  const running = serviceRunning(service);
  const status = service.recoveryRequired ? tag("Needs attention", "bad") : tag(friendly(service.status || "unknown"), running ? "good" : null);
  return row({
    dot: running,
    title: name,
    tags: [status],
    meta: [
      friendly(service.kind) + (service.version ? " " + service.version : ""),
      "127.0.0.1:" + text(service.port),
      service.autoStart ? "Starts automatically" : "Manual start",
    ],
    actions: [
      running ? actionButton("Stop", { scope: "service", action: "stop", name }) : actionButton("Start", { scope: "service", action: "start", name }),
      actionButton("Back up", { scope: "service", action: "backup", name }),
      el("button", { type: "button", onclick: () => openManage(name), text: "Manage" }),
    ],
  });
}

function emptyServices() {
  return empty("No services yet. Add a database, cache or mail catcher:", "vqx service add mysql --name database");
}

function renderServices() {
  const needle = state.filter.toLowerCase();
  const shown = services().filter((service) => text(service.name).toLowerCase().includes(needle));
  return [
    el("div", { class: "toolbar" }, filterField("Filter services")),
    panel("Services", {}, services().length === 0 ? emptyServices() : shown.length ? rows(shown.map(serviceRow)) : empty("No service matches the filter.")),
  ];
}

function openManage(name) {
  const service = services().find((s) => s.name === name) || { name };
  const result = el("div", { class: "panel-body" });
  const check = el("button", {
    type: "button",
    text: "Check for update",
    onclick: async () => {
      check.disabled = true;
      result.replaceChildren(el("p", { class: "muted", text: "Checking…" }));
      try {
        const value = await read("update-check", { name });
        const info = isObject(value) ? value : {};
        if (info.updateAvailable) {
          result.replaceChildren(
            el("p", { text: "Version " + text(info.latestVersion) + " is available." }),
            el("div", {}, actionButton("Update service", { scope: "service", action: "update", name }, { class: "primary" })),
          );
        } else {
          result.replaceChildren(el("p", { text: "You are up to date." }));
        }
      } catch (error) {
        result.replaceChildren(el("p", { class: "error-text", text: error.message }));
      } finally {
        check.disabled = false;
      }
    },
  });
  openDetail(
    name,
    el("p", { class: "muted", text: friendly(service.kind) + (service.version ? " " + service.version : "") + " · 127.0.0.1:" + text(service.port) }),
    el(
      "div",
      { class: "toolbar" },
      actionButton("Restart", { scope: "service", action: "restart", name }),
      actionButton(service.autoStart ? "Disable autostart" : "Enable autostart", { scope: "service", action: "autostart", name, enabled: !service.autoStart }),
      check,
    ),
    result,
  );
}

// ---------------------------------------------------------------- runtimes

function isPreviewVersion(version) {
  return /alpha|beta|RC/.test(text(version));
}

async function checkRuntimeUpdates() {
  const epoch = state.epoch;
  const kinds = ["php", "node", "bun"];
  const reads = kinds.map((kind) => read("catalog", { kind }));
  if (state.includePreview) reads.push(read("catalog", { kind: "php", preview: "true" }));
  try {
    const results = await Promise.all(reads);
    if (epoch !== state.epoch) return;
    const catalog = { php: listOf(results[0]), node: listOf(results[1]), bun: listOf(results[2]) };
    if (results.length > 3) catalog.php = catalog.php.concat(listOf(results[3]));
    state.catalog = catalog;
    delete state.failures.runtimes;
  } catch (error) {
    if (epoch !== state.epoch) return;
    state.failures.runtimes = error.message;
  }
  render();
}

function runtimeLines(kind) {
  const lines = new Map();
  for (const runtime of installedRuntimes().filter((r) => r.kind === kind)) {
    const key = text(runtime.compatibilityLine || runtime.version);
    lines.set(key, Object.assign(lines.get(key) || {}, { installed: runtime }));
  }
  for (const entry of (state.catalog[kind] || []).filter(isObject)) {
    const key = text(entry.compatibilityLine || entry.version);
    const line = lines.get(key) || {};
    // A stable entry wins over a preview of the same line.
    if (!line.catalog || (isPreviewVersion(line.catalog.version) && !isPreviewVersion(entry.version))) line.catalog = entry;
    lines.set(key, line);
  }
  return [...lines.entries()].sort((a, b) => compareLinesDescending(a[0], b[0]));
}

function runtimeRow(kind, line, entry) {
  const installed = entry.installed;
  const catalog = entry.catalog;
  const defaults = isObject(runtimesData().defaults) ? runtimesData().defaults : {};
  const isDefault = installed && defaults[kind] === installed.id;
  const version = installed ? installed.version : catalog.version;
  const actions = [];
  const install = (label) =>
    actionButton(label, { scope: "runtime", action: "install", kind, version: catalog.version, preview: isPreviewVersion(catalog.version) });
  if (!installed && catalog) actions.push(install("Install"));
  else if (installed && catalog && catalog.version !== installed.version) actions.push(install("Update to " + text(catalog.version)));
  else if (installed && catalog && catalog.id && catalog.id !== installed.id) actions.push(install("Update package"));
  if (installed && !isDefault) actions.push(actionButton("Make default", { scope: "runtime", action: "use", kind, version: installed.version }));
  return row({
    dot: Boolean(installed),
    title: line + " (" + text(version) + ")",
    tags: [isDefault ? tag("Default", "info") : null, catalog && isPreviewVersion(catalog.version) && !installed ? tag("Preview") : null],
    meta: [installed ? "Installed" : "Available to download"],
    actions,
  });
}

function renderRuntimes() {
  const toolbar = el(
    "div",
    { class: "toolbar" },
    el(
      "label",
      { class: "check" },
      el("input", {
        type: "checkbox",
        id: "include-preview",
        checked: state.includePreview,
        onchange: (event) => {
          state.includePreview = event.target.checked;
        },
      }),
      "Include PHP previews",
    ),
    el("button", { type: "button", id: "check-runtimes", onclick: checkRuntimeUpdates, text: "Check for updates" }),
  );
  const panels = ["php", "node", "bun"].map((kind) => {
    const lines = runtimeLines(kind);
    return panel(
      friendly(kind),
      {},
      lines.length ? rows(lines.map(([line, entry]) => runtimeRow(kind, line, entry))) : empty("No " + friendly(kind) + " version installed. Check for updates to see what is available."),
    );
  });
  return [toolbar, ...panels];
}

// ---------------------------------------------------------------- sharing

function safeLink(url) {
  return /^https?:\/\//i.test(text(url)) ? text(url) : "";
}

function renderSharing() {
  const list = shares();
  const publicLinks = list.map((entry) => {
    const share = isObject(entry.share) ? entry.share : {};
    const domain = text(share.domain);
    const url = safeLink(entry.url);
    const actions = [];
    if (url && entry.ready) {
      actions.push(el("a", { class: "button", href: url, target: "_blank", rel: "noopener noreferrer", referrerpolicy: "no-referrer", text: "Open link" }));
      actions.push(
        el("button", {
          type: "button",
          text: "Copy link",
          onclick: async () => {
            try {
              await navigator.clipboard.writeText(url);
              showNotice("Link copied", url);
            } catch (_) {
              showNotice("Link not copied", "The browser did not allow copying. Select the address and copy it yourself.");
            }
          },
        }),
      );
    }
    actions.push(actionButton(share.enabled ? "Stop sharing" : "Finish cleanup", { scope: "share", action: "stop", name: domain }));
    return row({
      dot: entry.ready === true,
      title: domain,
      tags: [entry.ready ? tag("Connected", "good") : null],
      meta: [url || text(entry.message)],
      actions,
    });
  });
  const shareable = sites().filter((entry) => siteRunning(entry) && !shareFor(siteOf(entry).domain));
  return [
    panel("Public links", {}, publicLinks.length ? rows(publicLinks) : empty("No site is shared. Share a running site below to get a public link.")),
    panel(
      "Share a site",
      {},
      shareable.length
        ? rows(
            shareable.map((entry) => {
              const domain = text(siteOf(entry).domain);
              return row({
                dot: true,
                title: domain,
                actions: [el("button", { type: "button", "data-action": "", disabled: actionsLocked(), onclick: () => openShareForm(domain), text: "Share site" })],
              });
            }),
          )
        : empty("No running site is waiting to be shared."),
    ),
    panel(
      "Custom domains",
      { description: "Connect a Cloudflare account to publish sites under your own domains." },
      el("div", { class: "panel-body" }, el("code", { class: "command", text: "vqx share connect --credentials-file /private/cloudflare-token" })),
    ),
  ];
}

const SUBDOMAIN = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

function openShareForm(domain) {
  const zoneSelect = el("select", { id: "share-zone" }, el("option", { value: "", text: "Temporary Cloudflare link" }));
  const zoneNote = el("p", { class: "muted", text: "Loading custom domains…" });
  const subdomain = el("input", {
    id: "share-subdomain",
    type: "text",
    maxlength: "63",
    autocomplete: "off",
    spellcheck: "false",
    autocapitalize: "off",
    value: domain.split(".")[0].slice(0, 63),
  });
  const subdomainField = el("div", { class: "form", hidden: true }, el("label", { for: "share-subdomain", text: "Subdomain" }), subdomain);
  const preview = el("p", { id: "share-preview", class: "muted" });
  const error = el("p", { class: "error-text", role: "alert" });
  const submit = el("button", { type: "submit", class: "primary", "data-action": "", disabled: actionsLocked(), text: "Share site" });

  const update = () => {
    const zone = zoneSelect.value;
    subdomainField.hidden = zone === "";
    subdomain.required = zone !== "";
    error.textContent = "";
    preview.textContent = zone === "" ? "A fresh temporary Cloudflare address will be created." : "https://" + subdomain.value + "." + zone;
  };
  zoneSelect.addEventListener("change", update);
  subdomain.addEventListener("input", update);

  const form = el(
    "form",
    {
      class: "form",
      novalidate: true,
      onsubmit: (event) => {
        event.preventDefault();
        const zone = zoneSelect.value;
        if (zone !== "" && !SUBDOMAIN.test(subdomain.value)) {
          error.textContent = "Use 1 to 63 lower-case letters, digits or hyphens, not starting or ending with a hyphen.";
          subdomain.focus();
          return;
        }
        closeDetail();
        runAction(zone === "" ? { scope: "share", action: "start", name: domain } : { scope: "share", action: "start", name: domain, zone, subdomain: subdomain.value });
      },
    },
    el("p", { class: "warning", text: "Anyone who can reach the link can use this application. Share only what is safe to expose." }),
    el("label", { for: "share-zone", text: "Link type" }),
    zoneSelect,
    zoneNote,
    subdomainField,
    preview,
    error,
    el("div", { class: "dialog-actions" }, submit),
  );
  update();
  openDetail("Share " + domain, form);

  const epoch = state.epoch;
  read("zones").then(
    (value) => {
      if (epoch !== state.epoch) return;
      for (const zone of listOf(value).filter(isObject)) {
        if (zone.name) zoneSelect.appendChild(el("option", { value: text(zone.name), text: text(zone.name) }));
      }
      zoneNote.textContent = "";
      zoneNote.hidden = true;
    },
    (failure) => {
      if (epoch !== state.epoch) return;
      zoneNote.textContent = "Custom domains are unavailable: " + failure.message + " You can still create a temporary link.";
    },
  );
}

// ---------------------------------------------------------------- backups

function planOf(entry) {
  return isObject(entry.plan) ? entry.plan : entry;
}

function openBackups(name) {
  const body = el("div", {}, el("p", { class: "muted", text: "Loading backups…" }));
  openDetail("Backups of " + name, body);
  const epoch = state.epoch;
  read("backups", { name }).then(
    (value) => {
      if (epoch !== state.epoch) return;
      const list = listOf(value).filter(isObject);
      body.replaceChildren(
        list.length
          ? rows(
              list.map((backup) =>
                row({
                  title: localDate(backup.createdAt) || text(backup.id),
                  meta: [friendly(backup.kind) + (backup.version ? " " + backup.version : ""), formatSize(backup.bytes)],
                  actions: [
                    actionButton("Restore", { scope: "service", action: "restore", name, backup: text(backup.id) }),
                  ],
                }),
              ),
            )
          : empty("No backup of this service yet."),
      );
    },
    (error) => {
      if (epoch !== state.epoch) return;
      body.replaceChildren(el("p", { class: "error-text", text: error.message }));
    },
  );
}

function renderBackups() {
  const serviceRows = services().map((service) => {
    const name = text(service.name);
    return row({
      dot: serviceRunning(service),
      title: name,
      meta: [friendly(service.kind) + (service.version ? " " + service.version : "")],
      actions: [
        el("button", { type: "button", onclick: () => openBackups(name), text: "View backups" }),
        actionButton("Back up now", { scope: "service", action: "backup", name }),
      ],
    });
  });
  const planRows = listOf(state.data.plans)
    .filter(isObject)
    .map((entry) => {
      const plan = planOf(entry);
      const name = text(plan.name);
      const status = entry.running ? tag("Running", "info") : plan.enabled === false ? tag("Paused") : tag("Enabled", "good");
      return row({
        title: name,
        tags: [status, entry.lastError ? tag("Last run needs attention", "bad") : null],
        meta: ["Daily at " + text(plan.atUTC) + " UTC", "Keep " + text(plan.keep) + " verified copies"],
        actions: [actionButton("Run now", { scope: "backup-plan", action: "run", name })],
      });
    });
  return [
    panel("Database snapshots", { description: "Local copies of each service's data." }, serviceRows.length ? rows(serviceRows) : emptyServices()),
    panel(
      "Scheduled offsite backups",
      { description: "Encrypted daily snapshots uploaded to your storage." },
      planRows.length ? rows(planRows) : empty("No backup plan yet. Plans are created with the backup command.", "vqx backup --help"),
    ),
  ];
}

// ---------------------------------------------------------------- start-up

function start() {
  $("signin-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const token = $("signin-key").value.trim();
    if (token) signIn(token);
  });
  $("signout").addEventListener("click", signOut);
  $("refresh").addEventListener("click", () => refresh());
  $("activity-dismiss").addEventListener("click", () => {
    $("activity").hidden = true;
  });
  $("confirm-cancel").addEventListener("click", () => $("confirm-dialog").close("cancel"));
  $("confirm-ok").addEventListener("click", () => $("confirm-dialog").close("confirm"));
  $("detail-close").addEventListener("click", closeDetail);
  document.addEventListener("visibilitychange", () => {
    if (state.credentials && visible()) pollJobs();
  });
  startTimers();

  // The link's fragment is the one-time key: take it and clear the address
  // without adding a history entry.
  const token = location.hash.length > 1 ? location.hash.slice(1).trim() : "";
  if (location.hash) history.replaceState(null, "", location.pathname);
  if (token) {
    signIn(token);
    return;
  }
  const stored = storedCredentials();
  if (stored) openShell(stored);
  else $("signin-key").focus();
}

document.addEventListener("DOMContentLoaded", start);
