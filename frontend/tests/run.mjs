// Runs the page tests in Chromium, or skips them (exit 77) when this machine has no Chromium.
import { existsSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const chromium = process.env.VORSALINE_CHROMIUM ?? "/usr/bin/chromium";
if (!existsSync(chromium)) {
  console.log(`SKIPPED: no Chromium at ${chromium}; scripts/bootstrap installs Debian's chromium package`);
  process.exit(77);
}
const tests = fileURLToPath(new URL("./pages.test.mjs", import.meta.url));
const run = spawnSync(process.execPath, ["--test", tests], { stdio: "inherit" });
process.exit(run.status ?? 1);
