// The page around the views: sign-in, refresh and job polling, the activity
// panel, dialogs, actions, navigation and drawing of the current view, and
// start-up.
"use strict";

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
  // Each answer the current view shows is drawn as it arrives: the overview
  // waits for its own reads, not for the slowest of all, and the page spends
  // no drawing on the others until the refresh ends.
  const paintIfChanged = (section) => {
    if (drawnBy(state.page, section) && snapshot() !== state.lastSnapshot) render();
  };
  const tasks = sections.map((section) =>
    read(section).then(
      (value) => {
        if (epoch !== state.epoch) return;
        state.data[section] = value;
        delete state.failures[section];
        paintIfChanged(section);
      },
      (error) => {
        if (epoch !== state.epoch) return;
        state.failures[section] = error.message;
        paintIfChanged(section);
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
  const started = state.jobsStarted;
  try {
    const body = await api("/api/jobs");
    if (epoch !== state.epoch || started !== state.jobsStarted) return;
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
    state.jobsStarted++;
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

// The page's script runs deferred, once the document is parsed, and reaches
// the browser as one file joined from its parts: start-up waits only for the
// rest of that file to have run, not for the readers' script, so the sign-in
// leaves as early as it can.
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else queueMicrotask(start);
