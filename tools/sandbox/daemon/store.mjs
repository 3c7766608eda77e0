// The daemon's data, kept per mailbox owner in one JSON file at the mail database path.
//
// A change of messages' flags or folders costs what the change is: one line per message appended
// to a journal beside the database ("<database>.journal") and made durable before the request is
// answered. Every other change, and the journal itself after a quiet spell, at exit or once it is
// long, is written as a whole new database: a temporary file beside it, flushed and renamed over
// it, so a crash never leaves a half-written database. Reading the database replays the journal
// lines of its generation; a line cut short by a crash is dropped.
//
// A large database takes seconds to read and parse, so the daemon answers /health before it has
// read it: `load()` reads the file in the background and the /v1/ requests wait for it.
import fs from 'node:fs';
import path from 'node:path';

const EMPTY = () => ({ version: 1, owners: {} });
// The message fields a journal line may carry.
const JOURNALED = new Set(['keywords', 'folder']);
const FOLD_AFTER_MS = 30_000;
const FOLD_AT_LINES = 20_000;
const NEWLINE = 0x0a;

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

const generationOf = (data) => (Number.isSafeInteger(data.generation) ? data.generation : 0);

// Applies the journal's lines of the database's generation to `data`. A line names its owner,
// the message's place in that owner's list (which only a whole write changes) and its id, and
// the fields' new values. Answers how many lines applied and how many bytes of the journal are
// whole lines: reading stops at a line that a crash cut short.
function replay(data, journal) {
  const generation = generationOf(data);
  let offset = 0;
  let applied = 0;
  let current = 0;
  while (offset < journal.length) {
    const end = journal.indexOf(NEWLINE, offset);
    if (end < 0) break;
    let line;
    try {
      line = JSON.parse(journal.toString('utf8', offset, end));
    } catch {
      break;
    }
    offset = end + 1;
    if (line === null || typeof line !== 'object' || line.g !== generation) continue;
    current += 1;
    const owner = Object.hasOwn(data.owners, line.o) ? data.owners[line.o] : null;
    const message = Number.isInteger(line.i) ? owner?.mail?.messages?.[line.i] : undefined;
    if (!message || message.id !== line.id || typeof line.set !== 'object' || line.set === null) continue;
    for (const [field, value] of Object.entries(line.set)) if (JOURNALED.has(field)) message[field] = value;
    applied += 1;
  }
  return { applied, current, whole: offset };
}

function fsyncDir(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

export class Store {
  #loading = null;
  #journalFd = null;
  #journalLines = 0; // lines of the current generation in the journal
  #foldTimer = null;

  // `seed`, when given, fills a new owner's record before its first use; `onLoaded` hears once
  // when the database is in memory, `onLoadFailure` why it could not be read. `foldAfterMs`: how
  // long after the last journaled change the journal is written into the database.
  constructor(file, { seed, onLoaded, onLoadFailure, foldAfterMs = FOLD_AFTER_MS } = {}) {
    this.file = file;
    this.journalFile = `${file}.journal`;
    this.seed = seed ?? null;
    this.onLoaded = onLoaded ?? (() => {});
    this.onLoadFailure = onLoadFailure ?? (() => {});
    this.foldAfterMs = foldAfterMs;
    this.data = null;
    // Set when the database could not be read; every later request answers with it.
    this.failure = null;
  }

  get loaded() {
    return this.data !== null;
  }

  // Reads the database and its journal (once); resolves with the store, rejects with why it
  // cannot be read.
  load() {
    this.#loading ??= fs.promises.readFile(this.file, 'utf8').then(
      (text) => parse(this.file, text),
      (error) => {
        if (error.code === 'ENOENT') return EMPTY();
        throw new Error(`read ${this.file}: ${error.message}`);
      },
    ).then(
      async (data) => {
        if (this.data === null) {
          await this.#replayJournal(data);
          this.data = data;
        }
        this.#removeStaleTemporaries();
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

  async #replayJournal(data) {
    let journal;
    try {
      journal = await fs.promises.readFile(this.journalFile);
    } catch (error) {
      if (error.code === 'ENOENT') return;
      throw new Error(`read ${this.journalFile}: ${error.message}`);
    }
    const { current, whole } = replay(data, journal);
    if (current === 0) {
      // Only lines an earlier whole write already holds.
      fs.rmSync(this.journalFile, { force: true });
      return;
    }
    // New lines must not follow a line cut short: they would be read as part of it.
    if (whole < journal.length) fs.truncateSync(this.journalFile, whole);
    this.#journalLines = current;
    this.#foldLater();
  }

  // Temporary files of whole writes that a killed daemon left behind.
  #removeStaleTemporaries() {
    const dir = path.dirname(this.file);
    const prefix = `.${path.basename(this.file)}.tmp-`;
    let names;
    try {
      names = fs.readdirSync(dir);
    } catch {
      return;
    }
    for (const name of names) {
      if (!name.startsWith(prefix)) continue;
      const pid = Number(name.slice(prefix.length));
      if (!Number.isSafeInteger(pid) || pid <= 0 || pid === process.pid) continue;
      try {
        process.kill(pid, 0);
        continue; // its writer still runs
      } catch (error) {
        if (error.code === 'EPERM') continue;
      }
      fs.rmSync(path.join(dir, name), { force: true });
    }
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

  // Keeps a change of `fields` ("keywords", "folder") of these messages of the owner `subject`,
  // made in memory already: one journal line each, written and flushed before this returns.
  keep(subject, messages, fields) {
    const list = this.data.owners[subject]?.mail?.messages ?? [];
    const generation = generationOf(this.data);
    let text = '';
    for (const message of messages) {
      const set = {};
      for (const field of fields) {
        if (!JOURNALED.has(field)) throw new Error(`${field} cannot be journaled`);
        set[field] = message[field];
      }
      text += `${JSON.stringify({ g: generation, o: subject, i: list.indexOf(message), id: message.id, set })}\n`;
    }
    if (text === '') return;
    if (this.#journalFd === null) {
      this.#journalFd = fs.openSync(this.journalFile, 'a', 0o600);
      fsyncDir(path.dirname(this.journalFile));
    }
    fs.writeSync(this.#journalFd, text);
    fs.fdatasyncSync(this.#journalFd);
    this.#journalLines += messages.length;
    if (this.#journalLines >= FOLD_AT_LINES) this.save();
    else this.#foldLater();
  }

  #foldLater() {
    clearTimeout(this.#foldTimer);
    this.#foldTimer = setTimeout(() => {
      this.#foldTimer = null;
      if (this.#journalLines > 0) this.save();
    }, this.foldAfterMs);
    this.#foldTimer.unref();
  }

  // Writes the whole database (with what the journal held) and empties the journal.
  save() {
    clearTimeout(this.#foldTimer);
    this.#foldTimer = null;
    const next = generationOf(this.data) + 1;
    const { owners, ...rest } = this.data;
    const temp = path.join(path.dirname(this.file), `.${path.basename(this.file)}.tmp-${process.pid}`);
    const fd = fs.openSync(temp, 'w', 0o600);
    try {
      fs.writeFileSync(fd, `${JSON.stringify({ ...rest, generation: next, owners }, null, 2)}\n`);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temp, this.file);
    // The new database must be on disk before the journal it replaces goes.
    fsyncDir(path.dirname(this.file));
    this.data.generation = next;
    this.#closeJournal();
    fs.rmSync(this.journalFile, { force: true });
    this.#journalLines = 0;
  }

  // Writes what the journal holds into the database; for the daemon's end.
  close() {
    if (this.data !== null && this.#journalLines > 0) this.save();
    clearTimeout(this.#foldTimer);
    this.#closeJournal();
  }

  #closeJournal() {
    if (this.#journalFd === null) return;
    fs.closeSync(this.#journalFd);
    this.#journalFd = null;
  }
}
