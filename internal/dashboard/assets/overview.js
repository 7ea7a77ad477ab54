// The overview, sites and services views: the overview is drawn from the
// first rows of the other two.
"use strict";

// ---------------------------------------------------------------- overview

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
