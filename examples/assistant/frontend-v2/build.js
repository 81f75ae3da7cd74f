// Stand-in for the front end's production build. It prints ordinary lines,
// coloured lines, a blank line and a line of nothing but escape sequences, as
// real build tools do; the failing variant ends with an error and exit code 1.
//
// Failing variant: VORQ_SAMPLE_BUILD_FAIL set (not "", "0", "false" or "no"),
// or the key of that name true in the JSON file VORQ_SAMPLE_SCENARIO names;
// the environment wins over the file, as for the sample's other settings.
// Hanging variant: VORQ_SAMPLE_BUILD_HANG, read the same way; the build then
// stops after its first lines and never ends, as a stuck build tool does.
"use strict";

const fs = require("fs");

function flag(value) {
  if (typeof value === "boolean") return value;
  return value !== undefined && value !== null &&
    !["", "0", "false", "no"].includes(String(value).trim().toLowerCase());
}

function setting(name) {
  if (name in process.env) return flag(process.env[name]);
  const file = process.env.VORQ_SAMPLE_SCENARIO;
  if (!file) return false;
  try {
    const scenario = JSON.parse(fs.readFileSync(file, "utf8"));
    return scenario !== null && typeof scenario === "object" && flag(scenario[name]);
  } catch (e) {
    console.error("Error: the scenario file " + file + " could not be read (" + e.message + ")");
    process.exit(2);
  }
}

const ESC = "\x1b";
const green = (text) => ESC + "[32m" + text + ESC + "[39m";
const cyan = (text) => ESC + "[36m" + text + ESC + "[39m";
const red = (text) => ESC + "[31m" + text + ESC + "[39m";
const dim = (text) => ESC + "[2m" + text + ESC + "[22m";

console.log("Sample front end 0.1.0");
console.log(cyan("info") + "  - Creating an optimized production build ...");
console.log("");
console.log(ESC + "[0m" + ESC + "[2K");
if (setting("VORQ_SAMPLE_BUILD_HANG")) {
  console.log("Waiting for the compiler ...");
  setInterval(() => {}, 60 * 60 * 1000);
} else if (setting("VORQ_SAMPLE_BUILD_FAIL")) {
  console.error(red("Failed to compile."));
  console.error(red("Error: boom"));
  process.exit(1);
} else {
  console.log(green("\u2713") + " Compiled successfully");
  console.log(dim("  Collecting page data ..."));
  console.log("  Generating static pages (3/3)");
  console.log(green("\u2713") + " Build finished: 3 pages");
}
