// The in-app browser's page scripts (src/platform/gtk/new_windows) parse as
// the program puts them together: the shared parts, then each world's own, in
// a function of their own.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const dir = new URL("../../src/platform/gtk/new_windows/", import.meta.url);
const read = (name) => readFileSync(new URL(name, dir), "utf8");
const compose = (world) => "(() => {\n" + read("names.js") + read("aim.js") + read(world) + "})();";

describe("the in-app browser's page scripts", () => {
  for (const name of ["names.js", "aim.js", "page_world.js", "link_world.js"]) {
    it(`${name} is a script on its own`, () => {
      assert.doesNotThrow(() => new vm.Script(read(name), { filename: name }));
    });
  }
  for (const world of ["page_world.js", "link_world.js"]) {
    it(`${world} put together with the shared parts is one script`, () => {
      assert.doesNotThrow(() => new vm.Script(compose(world), { filename: world }));
    });
  }
});
