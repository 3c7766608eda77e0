// The GUI session token (written for the shell to read) and the mailbox owner (written by the shell).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export function freshToken() {
  return crypto.randomBytes(32).toString('base64url');
}

// Replaces the gui session file with `token`, mode 0600, in one step.
export function writeSessionFile(file, token) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const temp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(temp, `${token}\n`, { mode: 0o600 });
  fs.chmodSync(temp, 0o600);
  fs.renameSync(temp, file);
}

// The subject the owner file names, or null while no owner is bound.
export function currentOwner(ownerFile) {
  let text;
  try {
    text = fs.readFileSync(ownerFile, 'utf8');
  } catch {
    return null;
  }
  const subject = text.trim();
  return subject === '' ? null : subject;
}

export function tokenMatches(expected, given) {
  if (typeof given !== 'string') return false;
  const a = Buffer.from(expected);
  const b = Buffer.from(given);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}
