// Accessibility checks with axe-core over a live page: every serious or critical violation of
// the WCAG 2 A/AA rules and axe's best practices fails, and so do the page-structure rules axe
// rates moderate (one main landmark, one level-one heading, no content outside a landmark).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { ARTIFACTS } from "./service.mjs";

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];
const STRUCTURE = new Set(["landmark-one-main", "page-has-heading-one", "region"]);

/** The failing violations on the page as it is now, one entry per rule. */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.addScriptTag({ content: AXE_SOURCE });
  }
  const result = await page.evaluate(async (tags) => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
    return r.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), summary: n.failureSummary })),
    }));
  }, TAGS);
  return result.filter((v) => v.impact === "serious" || v.impact === "critical" || STRUCTURE.has(v.id));
}

/** Fails with the rules and elements axe reports; keeps the report among the artefacts. */
export async function assertAccessible(page, label) {
  const violations = await axeViolations(page);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, `axe-${label}.json`), JSON.stringify(violations, null, 2));
  const lines = violations.flatMap((v) => [`${v.impact} ${v.id}: ${v.help}`,
    ...v.nodes.slice(0, 8).map((n) => `    ${n.target}: ${n.summary.split("\n").slice(1).join(" ")}`)]);
  assert.equal(violations.length, 0, `${label}: axe-core found\n${lines.join("\n")}`);
}
