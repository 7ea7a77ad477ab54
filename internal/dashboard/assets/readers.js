// The diagnostics view and the mail reader: everything of the page that shows
// data written by applications. Diagnostics never pass through a markup
// parser; mail HTML has exactly one inert, allow-listed renderer whose output
// is shown in a frame without any permission.
"use strict";

const MAIL_PAGE = 25;
const MAIL_PREVIEW_LIMIT = 262144;
const MAIL_NODE_LIMIT = 5000;
const MAIL_DEPTH_LIMIT = 64;
const MAIL_ATTRIBUTE_LIMIT = 8192;
const HTML_NAMESPACE = "http://www.w3.org/1999/xhtml";
const MAIL_TAGS = new Set([
  "A", "ABBR", "B", "BLOCKQUOTE", "BR", "CAPTION", "CENTER", "CODE", "COL", "COLGROUP", "DD", "DEL", "DIV", "DL", "DT",
  "EM", "FONT", "H1", "H2", "H3", "H4", "H5", "H6", "HR", "I", "LI", "OL", "P", "PRE", "S", "SMALL", "SPAN", "STRONG",
  "SUB", "SUP", "TABLE", "TBODY", "TD", "TFOOT", "TH", "THEAD", "TR", "U", "UL",
]);
const MAIL_ATTRIBUTES = new Set([
  "style", "class", "title", "align", "valign", "width", "height", "cellpadding", "cellspacing", "border", "colspan",
  "rowspan", "color", "bgcolor", "face", "size", "dir", "lang",
]);
const MAIL_DOCUMENT_POLICY =
  "default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'";

const mail = {
  service: "",
  offset: 0,
  selected: "",
  message: null,
  raw: null,
  rawFailed: false,
  rawRequested: false,
  tab: "preview",
  request: 0,
  loading: false,
};

// Signing out forgets every message and makes pending answers stale.
function clearPrivateReaders() {
  lastPreview = { source: null, document: "" };
  mail.service = "";
  mail.offset = 0;
  mail.selected = "";
  mail.message = null;
  mail.raw = null;
  mail.rawFailed = false;
  mail.rawRequested = false;
  mail.tab = "preview";
  mail.request++;
  mail.loading = false;
}

function clearMailSelection() {
  mail.selected = "";
  mail.message = null;
  mail.raw = null;
  mail.rawFailed = false;
  mail.rawRequested = false;
  mail.tab = "preview";
  mail.loading = false;
  mail.request++;
}

function mailJobFinished() {
  clearMailSelection();
}

// ---------------------------------------------------------------- diagnostics

function captureStatus() {
  const value = state.data["capture-status"];
  return isObject(value) ? value : {};
}

function captureEvents() {
  const value = state.data["capture-events"];
  if (Array.isArray(value)) return value.filter(isObject);
  if (isObject(value) && Array.isArray(value.events)) return value.events.filter(isObject);
  return [];
}

function inspectEvent(id) {
  const epoch = state.epoch;
  read("capture-event", { name: id }).then(
    (value) => {
      if (epoch !== state.epoch) return;
      const event = isObject(value) ? value : {};
      const payload = event.payload === undefined ? null : event.payload;
      const info = isObject(payload) ? payload : {};
      openDetail(
        "Diagnostic event",
        el(
          "p",
          { class: "muted" },
          [friendly(info.kind), text(info.project), localTime(event.receivedAt)].filter(Boolean).join(" · "),
        ),
        el("pre", { class: "command", text: JSON.stringify(payload, null, 2) }),
      );
    },
    (error) => {
      if (epoch !== state.epoch) return;
      showNotice("Diagnostics", error.message);
    },
  );
}

function renderDiagnostics() {
  const status = captureStatus();
  const events = captureEvents();
  const enabled = status.enabled === true;
  const listening = status.listening === true;
  let description;
  if (enabled && listening) description = "Capture is on and the private collector is listening for PHP sites.";
  else if (enabled) description = "Capture is enabled, but the private collector is not ready yet. Start the VQX daemon to receive events.";
  else if (events.length) description = "Capture is off. Events recorded earlier are still available below.";
  else description = "Capture is off. Enable it to collect errors, logs and queries from PHP sites.";

  const headActions = [
    enabled
      ? actionButton("Disable capture", { scope: "capture", action: "disable", name: "diagnostics" })
      : actionButton("Enable capture", { scope: "capture", action: "enable", name: "diagnostics" }),
  ];
  if (events.length) headActions.push(actionButton("Clear events", { scope: "capture", action: "clear", name: "diagnostics" }));

  const eventRows = events.map((event) => {
    const where = event.file ? text(event.file) + (event.line ? ":" + text(event.line) : "") : "";
    return row({
      title: text(event.preview) || friendly(event.kind),
      tags: [tag(friendly(event.kind))],
      meta: [text(event.project), where, localTime(event.receivedAt)],
      actions: [el("button", { type: "button", onclick: () => inspectEvent(text(event.id)), text: "Inspect" })],
    });
  });

  const phpSites = sites().filter((entry) => siteOf(entry).kind === "php");
  const siteRows = phpSites.map((entry) => {
    const site = siteOf(entry);
    const on = site.capture === true;
    const domain = text(site.domain);
    return row({
      title: domain,
      tags: [on ? tag("Capture enabled", "good") : tag("Capture off")],
      actions: [
        actionButton(on ? "Disable" : "Enable", { scope: "capture", action: "site", name: domain, enabled: !on }, { disabled: !listening && !on }),
      ],
    });
  });

  return [
    panel(
      "Application diagnostics",
      { description, actions: headActions },
      eventRows.length ? rows(eventRows) : empty("No events yet. Errors, logs and queries from PHP sites with capture on appear here."),
    ),
    panel(
      "Capture from PHP sites",
      {},
      siteRows.length ? rows(siteRows) : empty("No PHP site yet. Add one with vqx site add … --type php to capture its diagnostics."),
    ),
  ];
}

// ---------------------------------------------------------------- mail list

function mailpitServices() {
  return services().filter((service) => service.kind === "mailpit");
}

async function loadMailList() {
  const available = mailpitServices();
  if (!available.some((service) => service.name === mail.service)) {
    mail.service = available.length ? text(available[0].name) : "";
    mail.offset = 0;
    clearMailSelection();
    delete state.data["mail-list"];
    delete state.failures["mail-list"];
  }
  if (!available.length) {
    delete state.data["mail-list"];
    delete state.failures["mail-list"];
    return;
  }
  const service = mail.service;
  const offset = mail.offset;
  const epoch = state.epoch;
  try {
    const value = await read("mail-list", { name: service, offset: String(offset) });
    if (epoch !== state.epoch || service !== mail.service || offset !== mail.offset) return;
    state.data["mail-list"] = value;
    delete state.failures["mail-list"];
  } catch (error) {
    if (epoch !== state.epoch || service !== mail.service || offset !== mail.offset) return;
    state.failures["mail-list"] = error.message;
  }
}

function chooseMailService(name) {
  if (name === mail.service) return;
  mail.service = name;
  mail.offset = 0;
  clearMailSelection();
  delete state.data["mail-list"];
  delete state.failures["mail-list"];
  render();
  refresh();
}

async function moveMailPage(delta) {
  mail.offset = Math.max(0, mail.offset + delta);
  clearMailSelection();
  delete state.data["mail-list"];
  render();
  await loadMailList();
  render();
}

function mailSender(from) {
  if (typeof from === "string") return from;
  if (!isObject(from)) return "";
  return [text(from.Name), text(from.Address)].filter(Boolean).join(" · ");
}

// ---------------------------------------------------------------- message reader

async function selectMessage(id) {
  mail.request++;
  const request = mail.request;
  const service = mail.service;
  mail.selected = id;
  mail.message = null;
  mail.raw = null;
  mail.rawFailed = false;
  mail.rawRequested = false;
  mail.loading = true;
  mail.tab = "preview";
  render();
  try {
    const value = await read("mail-show", { name: service, id });
    if (request === mail.request && service === mail.service && id === mail.selected) mail.message = isObject(value) ? value : {};
  } catch (error) {
    if (request === mail.request) showNotice("Mail", error.message);
  } finally {
    if (request === mail.request) {
      mail.loading = false;
      render();
    }
  }
}

async function loadRaw() {
  if (mail.rawRequested || !mail.message) return;
  mail.rawRequested = true;
  const request = mail.request;
  const service = mail.service;
  const id = mail.selected;
  try {
    const value = await read("mail-raw", { name: service, id });
    if (request !== mail.request || service !== mail.service || id !== mail.selected) return;
    mail.raw = isObject(value) ? text(value.raw) : "";
  } catch (error) {
    if (request !== mail.request) return;
    mail.rawFailed = true;
    showNotice("Mail", error.message);
  }
  render();
}

function chooseTab(tab) {
  mail.tab = tab;
  render();
  if (tab === "raw") loadRaw();
}

const isTagSpace = (c) => c === " " || c === "\t" || c === "\n" || c === "\r" || c === "\f";
const isLetter = (c) => (c >= "a" && c <= "z") || (c >= "A" && c <= "Z");
const nameSet = (names) => new Set(names.split(" "));

// The deepest nesting of elements the markup filter lets through. Every
// element the browser's parser holds open costs it a step on each later tag
// (its scope checks walk them), so a message of nothing but opening tags held
// the page for seconds; the preview's copy shows no more than
// MAIL_DEPTH_LIMIT levels anyway, and one level less leaves the text of the
// deepest element inside them.
const MAIL_MARKUP_DEPTH = MAIL_DEPTH_LIMIT - 1;
// The most formatting elements the filter reopens at once after the markup
// closed them around it (bold across the end of a paragraph, say). The
// browser reopens all of them, at every text, so a message that leaves one
// more open each time made it build a number of elements that grows with the
// square of the message's length.
const MAIL_REOPEN_LIMIT = 4;
// How the browser's parser builds a tree from tags, as far as the filter
// mirrors it so that what it emits nests exactly as the parser builds it.
const MARKUP = {
  void: nameSet("area base basefont bgsound br col embed frame hr image img input keygen link meta param source track wbr"),
  // Their tags open nothing inside a template.
  ignored: nameSet("html head body frameset"),
  // Their content is text to the browser, and the copy drops them whole.
  rawText: nameSet("iframe noembed noframes noscript plaintext script style textarea title xmp"),
  foreign: nameSet("svg math"),
  formatting: nameSet("a b big code em font i nobr s small strike strong tt u"),
  headings: nameSet("h1 h2 h3 h4 h5 h6"),
  table: nameSet("table caption colgroup tbody thead tfoot tr td th"),
  tableSections: nameSet("tbody thead tfoot"),
  closesParagraph: nameSet(
    "address article aside blockquote center details dialog dir div dl fieldset figcaption figure footer header hgroup " +
      "main menu nav ol p search section summary ul h1 h2 h3 h4 h5 h6 pre listing form li dd dt table hr",
  ),
  special: nameSet(
    "address applet area article aside base basefont bgsound blockquote br button caption center col colgroup dd details " +
      "dir div dl dt embed fieldset figcaption figure footer form frame frameset h1 h2 h3 h4 h5 h6 head header hgroup hr " +
      "html iframe img input keygen li link listing main marquee menu meta nav noembed noframes noscript object ol p param " +
      "plaintext pre script search section select source style summary table tbody td template textarea tfoot th thead " +
      "title tr track ul wbr xmp mi mo mn ms mtext annotation-xml foreignobject desc",
  ),
  // Special elements before which the browser still reopens formatting.
  reopenedBefore: nameSet("applet area br embed img input keygen marquee object select wbr"),
  scope: nameSet("applet caption html table td th marquee object template mi mo mn ms mtext annotation-xml foreignobject desc title"),
  markers: nameSet("applet caption marquee object template td th"),
};
const rawTextEnds = new Map();

// Emits elements nested no deeper than MAIL_MARKUP_DEPTH, each closed by a
// tag of its own: the filter keeps the elements it has opened as the browser
// does, closes them where the browser would close them itself, writes the
// table parts the browser would add (a body, a row), reopens formatting the
// markup closed around it, and ends every open element at the end. The
// browser therefore builds the nesting the filter counts. A start tag past
// the depth is dropped and so is its own end tag; its text stays.
function markupTree() {
  const open = [];
  const tags = [];
  // Formatting elements closed other than by their own end tag, to be
  // reopened, each with the number of cells (and other markers) around it.
  let closed = [];
  const dropped = new Map();
  let foreign = 0;
  let started = false;
  let out = "";
  const markers = () => open.reduce((count, name) => count + (MARKUP.markers.has(name) ? 1 : 0), 0);
  // Closes the open elements down to the index; with `own`, the element at
  // the index ends by its own end tag.
  const closeTo = (index, own = false) => {
    const formatting = [];
    let markerClosed = false;
    while (open.length > index) {
      const name = open.pop();
      const tag = tags.pop();
      if (MARKUP.foreign.has(name)) foreign--;
      out += "</" + name + ">";
      if (MARKUP.markers.has(name)) {
        // What a cell holds open ends with it.
        formatting.length = 0;
        markerClosed = true;
      } else if (MARKUP.formatting.has(name) && !(own && open.length === index)) {
        formatting.unshift({ name, tag });
      }
    }
    if (!markerClosed && formatting.length === 0) return;
    const around = markers();
    if (markerClosed) closed = closed.filter((entry) => entry.markers <= around);
    for (const element of formatting) {
      if (closed.length < MAIL_REOPEN_LIMIT) closed.push({ ...element, markers: around });
    }
  };
  // The index of the innermost open element the test accepts, or -1 when an
  // element that ends the search comes first.
  const find = (accepts, ends) => {
    for (let j = open.length - 1; j >= 0; j--) {
      if (accepts(open[j])) return j;
      if (ends(open[j])) return -1;
    }
    return -1;
  };
  const inScope = (name, more = "") => find((n) => n === name, (n) => MARKUP.scope.has(n) || n === more);
  const tableContext = () => {
    const at = find((n) => MARKUP.table.has(n), (n) => n === "template");
    return at < 0 ? "" : open[at];
  };
  // Opens the element after the parts the browser would add around it, or
  // none of them past the depth.
  const insert = (around, name, tag, selfClosing, reopened = false) => {
    if (open.length + around.length + 1 > MAIL_MARKUP_DEPTH) {
      if (!selfClosing && !reopened) dropped.set(name, (dropped.get(name) || 0) + 1);
      return;
    }
    for (const part of around) {
      out += "<" + part + ">";
      open.push(part);
      tags.push("");
    }
    out += tag;
    if (selfClosing) {
      out += "</" + name + ">";
      return;
    }
    open.push(name);
    tags.push(tag);
    if (MARKUP.foreign.has(name)) foreign++;
  };
  const reopen = () => {
    if (closed.length === 0) return;
    const around = markers();
    const now = closed.filter((entry) => entry.markers === around);
    if (now.length === 0) return;
    closed = closed.filter((entry) => entry.markers !== around);
    for (const { name, tag } of now) insert([], name, tag, false, true);
  };
  // A table part where a table holds it: the parts around it that are
  // missing are written, what the table's parts hold open is closed first;
  // elsewhere the browser ignores the tag, and so does the filter.
  const tablePart = (name, tag, selfClosing) => {
    for (;;) {
      const at = find((n) => MARKUP.table.has(n), (n) => n === "template");
      const where = at < 0 ? "" : open[at];
      if (where === "" || where === "td" || where === "th" || where === "caption") {
        if (name === "table") return false;
        if (where === "") return true;
        closeTo(at);
        continue;
      }
      if (name === "table") {
        closeTo(find((n) => n === "table", () => false));
        continue;
      }
      if (where === "tr" && name !== "td" && name !== "th") {
        closeTo(at);
        continue;
      }
      if (MARKUP.tableSections.has(where) && name !== "tr" && name !== "td" && name !== "th") {
        closeTo(at);
        continue;
      }
      closeTo(at + 1);
      if (name === "col") {
        if (where === "table") insert([], "colgroup", "<colgroup>", false);
        if (open[open.length - 1] === "colgroup") out += tag;
        return true;
      }
      let around = [];
      if (name === "tr" && where === "table") around = ["tbody"];
      if ((name === "td" || name === "th") && where !== "tr") around = where === "table" ? ["tbody", "tr"] : ["tr"];
      insert(around, name, tag, selfClosing);
      return true;
    }
  };
  return {
    get foreign() {
      return foreign > 0;
    },
    text(value) {
      if (open[open.length - 1] === "colgroup" && /[^ \t\n\r\f]/.test(value)) closeTo(open.length - 1);
      if (closed.length > 0) {
        // Between a table's parts only other text than spaces is placed (in
        // front of the table) with the formatting around it.
        const context = tableContext();
        if (context === "" || context === "td" || context === "th" || context === "caption" || /[^ \t\n\r\f]/.test(value)) reopen();
      }
      out += value;
    },
    start(name, tag, selfClosing) {
      started = true;
      if (MARKUP.ignored.has(name)) return;
      // The browser honours "/>" only on an element of an SVG or MathML image.
      const closes = selfClosing && (foreign > 0 || MARKUP.foreign.has(name));
      if (open[open.length - 1] === "colgroup" && name !== "col") closeTo(open.length - 1);
      if (MARKUP.table.has(name) || name === "col") {
        // The parts of a table dropped past the depth go with it.
        if (name !== "table" && dropped.get("table") > 0) {
          if (name !== "col" && !closes) dropped.set(name, (dropped.get(name) || 0) + 1);
          return;
        }
        if (tablePart(name, tag, closes)) return;
      }
      if (name === "li" || name === "dd" || name === "dt") {
        const same = name === "li" ? (n) => n === "li" : (n) => n === "dd" || n === "dt";
        const item = find(same, (n) => MARKUP.special.has(n) && n !== "address" && n !== "div" && n !== "p");
        if (item >= 0) closeTo(item);
      }
      if (MARKUP.closesParagraph.has(name)) {
        const paragraph = inScope("p", "button");
        if (paragraph >= 0) closeTo(paragraph);
      }
      if (MARKUP.headings.has(name) && MARKUP.headings.has(open[open.length - 1])) closeTo(open.length - 1);
      if (name === "a") {
        const link = find((n) => n === "a", (n) => MARKUP.markers.has(n));
        if (link >= 0) closeTo(link, true);
      }
      if (name === "nobr" || name === "button") {
        const same = inScope(name);
        if (same >= 0) closeTo(same, name === "nobr");
      }
      if (!MARKUP.special.has(name) || MARKUP.reopenedBefore.has(name)) reopen();
      if (MARKUP.void.has(name)) {
        out += tag;
        return;
      }
      insert([], name, tag, closes);
    },
    end(name) {
      if (name === "br") {
        // The browser reads "</br>" as a line break, once a start tag took
        // it past the template's own first step.
        if (started) out += "<br>";
        return;
      }
      if (MARKUP.void.has(name) || MARKUP.ignored.has(name)) return;
      const past = dropped.get(name) || 0;
      if (past > 0) {
        dropped.set(name, past - 1);
        return;
      }
      if (MARKUP.formatting.has(name)) {
        // Formatting the markup closed around it and not yet reopened ends here.
        const around = markers();
        for (let j = closed.length - 1; j >= 0; j--) {
          if (closed[j].markers === around && closed[j].name === name) {
            closed.splice(j, 1);
            return;
          }
        }
      }
      let at;
      if (MARKUP.headings.has(name)) at = find((n) => MARKUP.headings.has(n), (n) => MARKUP.scope.has(n));
      else if (MARKUP.table.has(name)) at = find((n) => n === name, (n) => n === "table" || n === "template");
      else if (name === "li") at = find((n) => n === "li", (n) => MARKUP.scope.has(n) || n === "ol" || n === "ul");
      else if (name === "p") {
        at = inScope("p", "button");
        // The browser makes an empty paragraph of an end tag that closes none.
        if (at < 0) insert([], "p", "<p>", true);
      } else if (MARKUP.special.has(name)) at = inScope(name);
      else at = find((n) => n === name, (n) => MARKUP.special.has(n));
      if (at >= 0) closeTo(at, true);
    },
    finish() {
      closeTo(0);
      return out;
    },
  };
}

// Where the text of a raw-text element ends: at its own end tag, as the
// browser reads it, or at the end of the source.
function rawTextEnd(source, name, from) {
  if (name === "plaintext") return source.length;
  let pattern = rawTextEnds.get(name);
  if (!pattern) {
    pattern = new RegExp("</" + name + "[\\t\\n\\f\\r />]", "gi");
    rawTextEnds.set(name, pattern);
  }
  pattern.lastIndex = from;
  const found = pattern.exec(source);
  return found ? found.index : source.length;
}

// The message's markup with every attribute outside the allow-list taken out
// before any HTML parser sees it: Chromium reports each event-handler
// attribute it parses as a refused inline handler of the page, even in an
// inert template of a window-less document. The source is read as the
// browser's tokenizer reads tags; comments, doctypes and other declarations
// are dropped, and a "<" that opens no tag becomes text, so every "<" of the
// result opens a tag written here, with only allowed attributes. Elements
// whose content the browser reads as text (a title, a style sheet) are
// dropped with that content, as the copy would drop them. The elements are
// nested as markupTree keeps them.
function allowedMarkup(source) {
  const n = source.length;
  const tree = markupTree();
  let i = 0;
  while (i < n) {
    const open = source.indexOf("<", i);
    if (open < 0) {
      tree.text(source.slice(i));
      break;
    }
    if (open > i) tree.text(source.slice(i, open));
    i = open + 1;
    if (source.startsWith("!--", i)) {
      // A comment: "<!-->" and "<!--->" end at once; otherwise "-->" or "--!>" ends it.
      let end = i + 3;
      if (source[end] === ">") end += 1;
      else if (source.startsWith("->", end)) end += 2;
      else {
        // One pass to the first "--" followed by ">" or "!>": looking for
        // each ending on its own ran to the end of the source for the one
        // absent, at every comment.
        let dashes = source.indexOf("--", end);
        while (dashes >= 0 && source[dashes + 2] !== ">" && !source.startsWith("!>", dashes + 2)) {
          dashes = source.indexOf("--", dashes + 1);
        }
        end = dashes < 0 ? n : dashes + (source[dashes + 2] === ">" ? 3 : 4);
      }
      i = end;
      continue;
    }
    const endTag = source[i] === "/";
    if (source[i] === "!" || source[i] === "?" || (endTag && !isLetter(source[i + 1] || ""))) {
      // A declaration, a processing instruction or no end tag: up to the next ">".
      const close = source.indexOf(">", i);
      i = close < 0 ? n : close + 1;
      continue;
    }
    let k = endTag ? i + 1 : i;
    if (!isLetter(source[k] || "")) {
      tree.text("&lt;");
      continue;
    }
    const nameStart = k;
    while (k < n && !isTagSpace(source[k]) && source[k] !== "/" && source[k] !== ">") k++;
    const name = source.slice(nameStart, k).toLowerCase();
    const kept = [];
    const seen = new Set();
    let closed = false;
    let selfClosing = false;
    while (k < n) {
      const c = source[k];
      if (isTagSpace(c)) {
        k++;
      } else if (c === ">") {
        closed = true;
        k++;
        break;
      } else if (c === "/") {
        k++;
        if (source[k] === ">") {
          closed = selfClosing = true;
          k++;
          break;
        }
      } else {
        // An attribute: its name's first character may even be "=".
        const attributeStart = k++;
        while (k < n && !isTagSpace(source[k]) && source[k] !== "/" && source[k] !== ">" && source[k] !== "=") k++;
        const attribute = source.slice(attributeStart, k).toLowerCase();
        while (k < n && isTagSpace(source[k])) k++;
        let value = "";
        if (source[k] === "=") {
          k++;
          while (k < n && isTagSpace(source[k])) k++;
          const quote = source[k];
          if (quote === '"' || quote === "'") {
            const close = source.indexOf(quote, k + 1);
            if (close < 0) {
              k = n;
              break;
            }
            value = source.slice(k + 1, close);
            k = close + 1;
          } else {
            const valueStart = k;
            while (k < n && !isTagSpace(source[k]) && source[k] !== ">") k++;
            value = source.slice(valueStart, k);
          }
        }
        // The first of repeated attributes counts, as for the browser.
        if (!seen.has(attribute)) {
          seen.add(attribute);
          if (MAIL_ATTRIBUTES.has(attribute)) kept.push([attribute, value]);
        }
      }
    }
    i = k;
    // A tag the source's end cuts off is no tag; a name no element has is dropped.
    if (!closed) break;
    if (!/^[a-z][a-z0-9-]*$/.test(name)) continue;
    if (endTag) {
      tree.end(name);
      continue;
    }
    if (MARKUP.rawText.has(name) && !tree.foreign) {
      i = rawTextEnd(source, name, i);
      continue;
    }
    let tag = "<" + name;
    // Character references stay as written: the browser decodes them as it would have.
    for (const [attribute, value] of kept) {
      tag += " " + attribute + '="' + value.replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;") + '"';
    }
    tree.start(name, tag + ">", selfClosing);
  }
  return tree.finish();
}

// The message's HTML copied through an allow-list into a document of its own.
function safeMailDocument(source) {
  const output = document.implementation.createHTMLDocument("");
  const container = output.createElement("div");
  const html = text(source);
  if (html.length > MAIL_PREVIEW_LIMIT) {
    const paragraph = output.createElement("p");
    paragraph.textContent = "This message is too large to preview here. Use the Text or Raw tab, or Mailpit's own interface.";
    container.appendChild(paragraph);
  } else {
    // A template's content is inert: nothing in it runs or loads.
    const template = output.createElement("template");
    template.innerHTML = allowedMarkup(html);
    let copied = 0;
    const copy = (from, to, depth) => {
      for (let node = from.firstChild; node; node = node.nextSibling) {
        if (copied >= MAIL_NODE_LIMIT) return;
        if (node.nodeType === Node.TEXT_NODE) {
          copied++;
          to.appendChild(output.createTextNode(node.data));
          continue;
        }
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        if (node.namespaceURI !== HTML_NAMESPACE || !MAIL_TAGS.has(node.localName.toUpperCase())) continue;
        copied++;
        const element = output.createElement(node.localName.toLowerCase());
        for (const attribute of Array.from(node.attributes)) {
          const name = attribute.name.toLowerCase();
          if (MAIL_ATTRIBUTES.has(name) && attribute.value.length <= MAIL_ATTRIBUTE_LIMIT) element.setAttribute(name, attribute.value);
        }
        to.appendChild(element);
        if (depth < MAIL_DEPTH_LIMIT) copy(node, element, depth + 1);
      }
    };
    copy(template.content, container, 1);
  }
  const policy = MAIL_DOCUMENT_POLICY.replace(/"/g, "&quot;");
  return (
    '<!doctype html><html><head><meta charset="utf-8"><meta name="referrer" content="no-referrer">' +
    '<meta http-equiv="Content-Security-Policy" content="' +
    policy +
    '"></head><body>' +
    container.innerHTML +
    "</body></html>"
  );
}

// The last message's safe document, so a redraw does not parse it again.
let lastPreview = { source: null, document: "" };

function previewFrame(html) {
  if (lastPreview.source !== html) lastPreview = { source: html, document: safeMailDocument(html) };
  const frame = document.createElement("iframe");
  frame.className = "preview-frame";
  frame.title = "Isolated message preview";
  frame.setAttribute("sandbox", "");
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.srcdoc = lastPreview.document;
  return frame;
}

function readerContent(message) {
  const plain = text(message.Text);
  const html = text(message.HTML);
  switch (mail.tab) {
    case "text":
      return el("pre", { text: plain || "(No plain text part)" });
    case "html":
      return el("pre", { text: html || "(No HTML part)" });
    case "raw":
      if (mail.rawFailed) return el("p", { class: "muted", text: "Raw message is unavailable." });
      if (mail.raw === null) return el("p", { class: "muted", text: "Loading raw message…" });
      return el("pre", { text: mail.raw });
    default:
      if (!html) return el("pre", { text: plain || "(Empty message)" });
      return previewFrame(html);
  }
}

function renderReader() {
  const message = mail.message;
  let heading = "Select a message";
  if (mail.loading) heading = "Loading message…";
  else if (message) heading = text(message.Subject) || "(No subject)";
  const tabs = [
    ["preview", "Preview"],
    ["text", "Text"],
    ["html", "HTML"],
    ["raw", "Raw"],
  ].map(([tab, label]) =>
    el("button", {
      type: "button",
      role: "tab",
      "data-tab": tab,
      "aria-selected": mail.tab === tab ? "true" : "false",
      disabled: !message,
      onclick: () => chooseTab(tab),
      text: label,
    }),
  );
  const head = el(
    "div",
    { class: "panel-head" },
    el(
      "div",
      { class: "row-main" },
      el("h2", { id: "mail-heading", text: heading }),
      message ? el("p", { class: "description muted", text: [mailSender(message.From), localTime(message.Date || message.Created) || text(message.Date || message.Created)].filter(Boolean).join(" · ") }) : null,
    ),
    el(
      "div",
      { class: "row-actions" },
      el("div", { class: "tabs", role: "tablist" }, tabs),
      actionButton("Delete", { scope: "mail", action: "delete", name: mail.service, message: mail.selected }, { class: "danger", disabled: !message }),
    ),
  );
  return el("section", { class: "panel reader" }, head, el("div", { class: "reader-body" }, message ? readerContent(message) : null));
}

function renderMail() {
  const available = mailpitServices();
  if (!available.length) {
    return panel("Mail", {}, empty("No mail service yet. Add a Mailpit service to catch the mail your applications send:", "vqx service add mailpit --name mail"));
  }
  const chooser = el(
    "select",
    { id: "mail-service", "aria-label": "Mail service", onchange: (event) => chooseMailService(event.target.value) },
    available.map((service) =>
      el("option", {
        value: text(service.name),
        selected: service.name === mail.service,
        text: text(service.name) + (serviceRunning(service) ? "" : " · Stopped"),
      }),
    ),
  );
  const toolbar = el("div", { class: "toolbar" }, el("h2", { text: "Inbox" }), chooser, el("span", { class: "muted", text: "External content and links are blocked." }));

  const list = state.data["mail-list"];
  const messages = isObject(list) && Array.isArray(list.messages) ? list.messages.filter(isObject) : [];
  const total = isObject(list) && typeof list.total === "number" ? list.total : null;
  const items = messages.map((message) =>
    el(
      "button",
      {
        type: "button",
        class: "mail-item",
        "data-id": text(message.ID),
        "aria-current": message.ID === mail.selected ? "true" : "false",
        onclick: () => selectMessage(text(message.ID)),
      },
      el("span", { class: "subject", text: text(message.Subject) || "(No subject)" }),
      el("span", { class: "row-meta", text: mailSender(message.From) }),
      el("span", { class: "row-meta", text: localTime(message.Created) }),
    ),
  );
  let pager = null;
  if (messages.length > 0 || mail.offset !== 0) {
    const nextDisabled = messages.length < MAIL_PAGE || (total !== null && mail.offset + MAIL_PAGE >= total);
    pager = el(
      "div",
      { class: "pager" },
      el("button", { type: "button", id: "mail-previous", disabled: mail.offset === 0, onclick: () => moveMailPage(-MAIL_PAGE), text: "Previous" }),
      el("span", { class: "muted", id: "mail-range", text: mail.offset + 1 + "–" + (mail.offset + messages.length) }),
      el("button", { type: "button", id: "mail-next", disabled: nextDisabled, onclick: () => moveMailPage(MAIL_PAGE), text: "Next" }),
    );
  }
  const listPanel = el(
    "section",
    { class: "panel" },
    items.length
      ? el("div", { class: "mail-list" }, items)
      : empty(state.failures["mail-list"] ? "Messages could not be loaded." : list === undefined ? "Loading messages…" : "No messages on this page."),
    pager,
  );
  return [toolbar, el("div", { class: "mail" }, listPanel, renderReader())];
}
