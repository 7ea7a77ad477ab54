// The runtimes view: installed PHP, Node.js and Bun versions and the catalog.
"use strict";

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
