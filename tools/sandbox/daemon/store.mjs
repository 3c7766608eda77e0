// The daemon's data, kept per mailbox owner in one JSON file at the mail database path.
// Every change is written to a temporary file beside it and renamed over it, so a crash never
// leaves a half-written database.
//
// A large database takes seconds to read and parse, so the daemon answers /health before it has
// read it: `load()` reads the file in the background and the /v1/ requests wait for it.
import fs from 'node:fs';
import path from 'node:path';

const EMPTY = () => ({ version: 1, owners: {} });

function parse(file, text) {
  if (text.trim() === '') return EMPTY();
  let data;
  try {
    data = JSON.parse(text);
  } catch (error) {
    throw new Error(`${file} is not a sandbox mail database: ${error.message}`);
  }
  if (typeof data !== 'object' || data === null || typeof data.owners !== 'object' || data.owners === null) {
    throw new Error(`${file} is not a sandbox mail database`);
  }
  return data;
}

export class Store {
  #loading = null;

  // `seed`, when given, fills a new owner's record before its first use; `onLoaded` hears once
  // when the database is in memory, `onLoadFailure` why it could not be read.
  constructor(file, { seed, onLoaded, onLoadFailure } = {}) {
    this.file = file;
    this.seed = seed ?? null;
    this.onLoaded = onLoaded ?? (() => {});
    this.onLoadFailure = onLoadFailure ?? (() => {});
    this.data = null;
    // Set when the database could not be read; every later request answers with it.
    this.failure = null;
  }

  get loaded() {
    return this.data !== null;
  }

  // Reads the database (once); resolves with the store, rejects with why it cannot be read.
  load() {
    this.#loading ??= fs.promises.readFile(this.file, 'utf8').then(
      (text) => parse(this.file, text),
      (error) => {
        if (error.code === 'ENOENT') return EMPTY();
        throw new Error(`read ${this.file}: ${error.message}`);
      },
    ).then(
      (data) => {
        this.data ??= data;
        this.onLoaded(this);
        return this;
      },
      (error) => {
        this.failure = error;
        this.onLoadFailure(error);
        throw error;
      },
    );
    return this.#loading;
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

  // Creates the database file when it does not exist yet; a new file is an empty store at once.
  ensureSaved() {
    if (fs.existsSync(this.file)) {
      // Fails now, not on the first request, when the file cannot be opened at all.
      fs.closeSync(fs.openSync(this.file, 'r'));
      return;
    }
    this.data = EMPTY();
    this.#loading = Promise.resolve(this);
    this.save();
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
