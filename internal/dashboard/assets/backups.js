// The backups view: local database snapshots and scheduled offsite plans.
"use strict";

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
