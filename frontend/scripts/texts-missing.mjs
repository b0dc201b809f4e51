import { missingTexts } from "./texts.mjs";

const missing = await missingTexts();
for (const m of missing) console.log(`${m.where}\t${m.text}`);
if (missing.length) {
  console.error(`${missing.length} shown texts have no English translation`);
  process.exit(1);
}
console.log("every shown text has a translation");
