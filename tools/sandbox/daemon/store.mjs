// The daemon's data, kept per mailbox owner in one JSON file at the mail database path.
// Every change is written to a temporary file beside it and renamed over it, so a crash never
// leaves a half-written database.
import fs from 'node:fs';
import path from 'node:path';

const EMPTY = () => ({ version: 1, owners: {} });

export class Store {
  // `seed`, when given, fills a new owner's record before its first use.
  constructor(file, { seed } = {}) {
    this.file = file;
    this.seed = seed ?? null;
    this.data = Store.#load(file);
  }

  static #load(file) {
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch (error) {
      if (error.code === 'ENOENT') return EMPTY();
      throw error;
    }
    if (text.trim() === '') return EMPTY();
    const data = JSON.parse(text);
    if (typeof data !== 'object' || data === null || typeof data.owners !== 'object' || data.owners === null) {
      throw new Error(`${file} is not a sandbox mail database`);
    }
    return data;
  }

  // The owner's own record ({ accounts: [], ... }); created on first use, not yet saved.
  owner(subject) {
    if (!Object.hasOwn(this.data.owners, subject)) {
      const record = { accounts: [] };
      this.data.owners[subject] = record;
      if (this.seed) {
        this.seed(record);
        this.save();
      }
    }
    return this.data.owners[subject];
  }

  // Applies `change` to the owner's record and saves; the change's return value is returned.
  update(subject, change) {
    const result = change(this.owner(subject));
    this.save();
    return result;
  }

  // Creates the database file when it does not exist yet.
  ensureSaved() {
    if (!fs.existsSync(this.file)) this.save();
  }

  save() {
    const temp = path.join(path.dirname(this.file), `.${path.basename(this.file)}.tmp-${process.pid}`);
    const fd = fs.openSync(temp, 'w', 0o600);
    try {
      fs.writeFileSync(fd, `${JSON.stringify(this.data, null, 2)}\n`);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temp, this.file);
  }
}
