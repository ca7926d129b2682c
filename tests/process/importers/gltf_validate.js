// Validates glTF files with the Khronos glTF validator (npm gltf-validator,
// installed globally by make deps): prints, per file, "FILE errors E
// warnings W infos I hints H" and each issue's code and place.
const path = require("path");
const { execSync } = require("child_process");
const fs = require("fs");
const validator = require(path.join(execSync("npm root -g").toString().trim(), "gltf-validator"));

(async () => {
  for (const file of process.argv.slice(2)) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)), { uri: file });
    const i = report.issues;
    console.log(`${file} errors ${i.numErrors} warnings ${i.numWarnings} infos ${i.numInfos} hints ${i.numHints}`);
    for (const m of i.messages) console.log(`  ${m.code} ${m.pointer || ""} ${m.message}`);
  }
})().catch((error) => {
  console.error(String(error));
  process.exit(1);
});
