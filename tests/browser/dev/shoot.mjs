// Development aid: screenshots of the pages served at BASE (the mock, usually) at the sizes that
// matter, into OUT. node tests/browser/dev/shoot.mjs http://127.0.0.1:7788 /tmp/shots [prefix]
import { launchBrowser } from "../lib/browser.mjs";
import fs from "node:fs";

const [base = "http://127.0.0.1:7788", out = "/tmp/shots", prefix = ""] = process.argv.slice(2);
fs.mkdirSync(out, { recursive: true });
const shots = [
  ["/", 320, 740, "phone-320"], ["/", 390, 844, "phone-390"], ["/", 1024, 768, "phone-tablet"],
  ["/status", 420, 760, "status"], ["/overlay", 1920, 1080, "overlay"],
];
const browser = await launchBrowser();
for (const [p, w, h, name] of shots) {
  const page = await browser.newPage({ viewport: { width: w, height: h } });
  page.on("console", (m) => { if (m.type() === "error") console.log(name, "console:", m.text()); });
  page.on("pageerror", (e) => console.log(name, "pageerror:", e.message));
  await page.goto(base + p);
  await page.waitForTimeout(1500);
  await page.screenshot({ path: `${out}/${prefix}${name}.png` });
  if (p !== "/overlay") await page.screenshot({ path: `${out}/${prefix}${name}-full.png`, fullPage: true });
  await page.close();
}
await browser.close();
console.log("saved to", out);
