// Stand-in for the front end's production build. It prints ordinary lines,
// coloured lines, a blank line and a line of nothing but escape sequences, as
// real build tools do; the failing variant ends with an error and exit code 1.
//
// Failing variant: VORQ_SAMPLE_BUILD_FAIL set (not "", "0", "false" or "no"),
// or the key of that name true in the JSON file VORQ_SAMPLE_SCENARIO names;
// the environment wins over the file, as for the sample's other settings.
"use strict";

const fs = require("fs");

const NAME = "VORQ_SAMPLE_BUILD_FAIL";

function flag(value) {
  if (typeof value === "boolean") return value;
  return value !== undefined && value !== null &&
    !["", "0", "false", "no"].includes(String(value).trim().toLowerCase());
}

function failing() {
  if (NAME in process.env) return flag(process.env[NAME]);
  const file = process.env.VORQ_SAMPLE_SCENARIO;
  if (!file) return false;
  try {
    const scenario = JSON.parse(fs.readFileSync(file, "utf8"));
    return scenario !== null && typeof scenario === "object" && flag(scenario[NAME]);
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
if (failing()) {
  console.error(red("Failed to compile."));
  console.error(red("Error: boom"));
  process.exit(1);
}
console.log(green("\u2713") + " Compiled successfully");
console.log(dim("  Collecting page data ..."));
console.log("  Generating static pages (3/3)");
console.log(green("\u2713") + " Build finished: 3 pages");
