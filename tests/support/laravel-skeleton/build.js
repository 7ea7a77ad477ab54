// Writes the production manifest, as the application's frontend build does.
const fs = require("fs");
fs.mkdirSync("public/build", { recursive: true });
fs.writeFileSync("public/build/manifest.json", JSON.stringify({ "resources/js/app.js": { file: "assets/app.js" } }));
