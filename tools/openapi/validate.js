// Validates OpenAPI documents as the server serves them: the server URL placeholders are filled, then
// each document is checked against the OpenAPI 3.1 schema and the format's own rules
// (references, path parameters, unique operation ids). Prints one line per document; exit 1 when any
// is invalid, 2 when a file cannot be read.
"use strict";
const fs = require("fs");
const SwaggerParser = require("@apidevtools/swagger-parser");

async function main(files) {
  let failed = 0;
  for (const file of files) {
    let doc;
    try {
      const text = fs.readFileSync(file, "utf8").replaceAll("{{.Scheme}}", "https").replaceAll("{{.Host}}", "localhost:8383");
      doc = JSON.parse(text);
    } catch (e) {
      console.error(`${file}: ${e.message}`);
      process.exitCode = 2;
      return;
    }
    if (doc.openapi !== "3.1.0") {
      console.error(`${file}: openapi is ${JSON.stringify(doc.openapi)}, not "3.1.0"`);
      failed++;
      continue;
    }
    try {
      await SwaggerParser.validate(doc);
      console.log(`${file}: valid OpenAPI 3.1 document`);
    } catch (e) {
      console.error(`${file}: invalid: ${e.message}`);
      failed++;
    }
  }
  if (failed > 0) process.exitCode = 1;
}

main(process.argv.slice(2));
