// The sharing view: public links to local sites and the form that creates one.
"use strict";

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
