// Runs the page tests in Chromium, or skips them (exit 77) when this machine has no Chromium.
// The mock core answers only the commands the real core has a body for: the invoke tool lists
// them, run in folders of its own without a desktop.
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const chromium = process.env.VORSALINE_CHROMIUM ?? "/usr/bin/chromium";
if (!existsSync(chromium)) {
  console.log(`SKIPPED: no Chromium at ${chromium}; scripts/bootstrap installs Debian's chromium package`);
  process.exit(77);
}
const scratch = mkdtempSync(join(tmpdir(), "vorsaline-pages-"));
try {
  const env = { PATH: process.env.PATH, HOME: scratch };
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"]) env[name] = join(scratch, name);
  const listed = spawnSync(process.env.VORSALINE_INVOKE, ["--available-commands"], { env, encoding: "utf8" });
  if (listed.status !== 0) {
    console.error(`vorsaline-invoke --available-commands failed (${listed.status}):\n${listed.stderr}`);
    process.exit(1);
  }
  const available = join(scratch, "available-commands.json");
  writeFileSync(available, listed.stdout);
  const here = fileURLToPath(new URL(".", import.meta.url));
  const tests = readdirSync(here).filter((f) => f.endsWith(".test.mjs")).map((f) => join(here, f));
  const run = spawnSync(process.execPath, ["--test", ...tests], { stdio: "inherit", env: { ...process.env, VORSALINE_AVAILABLE_COMMANDS: available } });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
