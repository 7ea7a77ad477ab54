// The dashboard page over the whole chain, driven by mail_chain_test: the
// private link printed by a real `vqx dashboard`, the mail view reading a
// Mailpit service through the command line, the caught message shown inert,
// and "Delete" removing it through a confirmed action job.
//
//   node mail_chain.mjs LINK SUBJECT SCREENSHOT
//
// Prints one "ok - ..." line per step, or "not ok - ..." and exits 1; any
// policy violation or console error fails it.
import { Browser } from "./browser.mjs";

const [link, subject, screenshot] = process.argv.slice(2);
const PRELUDE = `
  window.__problems = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__problems.push("csp: " + e.violatedDirective + " " + e.blockedURI + " " + e.sourceFile + ":" + e.lineNumber), true);
  window.addEventListener("error", (e) => window.__problems.push("error: " + (e.message || e.type)), true);
`;

const browser = await Browser.start();
let failed = false;
const step = async (name, body) => {
  if (failed) return;
  try {
    await body();
    console.log("ok - " + name);
  } catch (error) {
    failed = true;
    console.log("not ok - " + name + ": " + (error.stack || error));
  }
};
const page = (expression) => browser.exec(`return (${expression});`);

try {
  await browser.cdp("Page.enable");
  await browser.cdp("Page.addScriptToEvaluateOnNewDocument", { source: PRELUDE });
  await step("the link signs in", async () => {
    await browser.go(link);
    await browser.waitPage("the shell", `!document.getElementById("shell").hidden && document.querySelectorAll("#nav .count").length === 2`, 60000);
    if ((await page("location.hash")) !== "") throw new Error("the key stayed in the address");
  });
  await step("the mail view lists the caught message", async () => {
    await browser.exec(`document.querySelector('#nav button[data-page="mail"]').click();`);
    await browser.waitPage("the message", `[...document.querySelectorAll(".mail-item .subject")].some((s) => s.textContent === ${JSON.stringify(subject)})`, 60000);
  });
  await step("the message shows inert in a sandboxed frame", async () => {
    await browser.exec(`[...document.querySelectorAll(".mail-item")].find((b) => b.querySelector(".subject").textContent === ${JSON.stringify(subject)}).click();`);
    await browser.waitPage("the preview", `document.querySelector("iframe.preview-frame") !== null`, 60000);
    const frame = await page(`(() => { const f = document.querySelector("iframe.preview-frame"); const d = new DOMParser().parseFromString(f.srcdoc, "text/html");
      return [f.getAttribute("sandbox"), d.body.querySelectorAll("script, img, form").length,
              [...d.querySelectorAll("*")].some((e) => [...e.attributes].some((a) => a.name.startsWith("on") || a.name === "href")),
              d.body.textContent.includes("Hello from the chain")]; })()`);
    if (JSON.stringify(frame) !== JSON.stringify(["", 0, false, true])) throw new Error("frame: " + JSON.stringify(frame));
    if ((await page(`[window.__chainScript === undefined, document.title].join()`)) !== "true,VQX · Server") throw new Error("a script of the message ran");
    await browser.screenshot(screenshot);
  });
  await step("Delete removes it through a confirmed job", async () => {
    await browser.exec(`[...document.querySelectorAll(".reader button")].find((b) => b.textContent === "Delete").click();`);
    await browser.waitPage("the confirmation", `document.getElementById("confirm-dialog").open`);
    await browser.exec(`document.getElementById("confirm-ok").click();`);
    await browser.waitPage("the finished job", `document.getElementById("activity-message").textContent === "Completed successfully." && document.getElementById("activity-title").textContent === "Delete · mail"`, 60000);
    await browser.waitPage("the message gone", `document.getElementById("mail-heading").textContent === "Select a message" && ![...document.querySelectorAll(".mail-item .subject")].some((s) => s.textContent === ${JSON.stringify(subject)})`, 60000);
  });
  await step("no policy violation or console error", async () => {
    // The message's handler attribute never reaches a parser, so nothing is refused.
    const problems = await page("window.__problems");
    for (const entry of await browser.log()) {
      if (entry.level !== "SEVERE" || /Failed to load resource: the server responded with a status of/.test(entry.message)) continue;
      problems.push(entry.message);
    }
    if (problems.length) throw new Error(JSON.stringify(problems));
  });
} finally {
  await browser.quit();
}
process.exit(failed ? 1 : 0);
