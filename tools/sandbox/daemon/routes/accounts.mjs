// /v1/accounts: the owner's mail accounts, their sync with the PAVO account, and legacy imports.
import { HttpError, Reply } from '../http.mjs';
import { badRequest, foldersOf, mailOf, notFound } from '../mail/mailbox.mjs';
import { syncHeaders } from './sync-header.mjs';

const SETTING_KEYS = ['host', 'port', 'smtpHost', 'smtpPort', 'username', 'smtpUsername'];

const publicAccount = (a) => ({ email: a.email, name: a.name ?? a.email, provider: a.provider ?? 'imap', synced: a.synced !== false, storage: a.storage ?? 'vault' });

function findAccount(owner, email) {
  const account = (owner.accounts ?? []).find((a) => a.email.toLowerCase() === email.toLowerCase());
  if (!account) throw notFound(`no such account: ${email}`);
  return account;
}

function checkAccountBody(body) {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) throw badRequest('a JSON object is required');
  const email = typeof body.email === 'string' ? body.email.trim() : '';
  if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email)) throw badRequest('a valid e-mail address is required');
  if (typeof body.password !== 'string' || body.password === '') throw badRequest('a password is required');
  for (const key of ['port', 'smtpPort']) {
    if (body[key] === undefined) continue;
    const port = Number(body[key]);
    if (!Number.isInteger(port) || port < 1 || port > 65535) throw badRequest(`${key} must be a port number`);
  }
  return email;
}

export function registerAccounts(router) {
  router.get('/v1/accounts', ({ owner }) => new Reply(200, (owner.accounts ?? []).map(publicAccount), syncHeaders()));

  router.post('/v1/accounts', ({ owner, store, body }) => {
    const email = checkAccountBody(body);
    mailOf(owner);
    if (owner.accounts.some((a) => a.email.toLowerCase() === email.toLowerCase())) {
      throw new HttpError(409, `account already connected: ${email}`);
    }
    const settings = Object.fromEntries(SETTING_KEYS.filter((k) => body[k] !== undefined).map((k) => [k, body[k]]));
    owner.accounts.push({ email, name: email, provider: /@(gmail|googlemail)\.com$/i.test(email) ? 'gmail' : 'imap', synced: true, storage: 'vault', settings });
    foldersOf(owner, email);
    store.save();
    return { email, synced: true };
  });

  router.delete('/v1/accounts/:email', ({ owner, store, params }) => {
    const account = findAccount(owner, params.email);
    owner.accounts = owner.accounts.filter((a) => a !== account);
    const mail = mailOf(owner);
    mail.messages = mail.messages.filter((m) => m.account !== account.email);
    delete mail.folders[account.email];
    store.save();
    return { email: account.email, vaultRemoved: true };
  });

  router.post('/v1/accounts/sync', ({ owner }) => {
    const count = (owner.accounts ?? []).length;
    return { message: `${count}개 메일 계정을 PAVO 계정과 동기화했습니다.`, sync: { uploaded: count, failed: [], unfinished: 0 } };
  });

  router.post('/v1/accounts/:email/upload', ({ owner, store, params }) => {
    const account = findAccount(owner, params.email);
    account.synced = true;
    store.save();
    return { email: account.email, synced: true };
  });

  router.post('/v1/accounts/login-google', () => {
    throw new HttpError(501, 'Google sign-in is not available here; connect Gmail with an app password');
  });

  router.get('/v1/accounts/legacy', ({ owner }) => ({ accounts: (owner.legacy ?? []).map((a) => ({ email: a.email, provider: a.provider ?? 'imap' })) }));

  router.post('/v1/accounts/legacy/import', ({ owner, store, subject, body }) => {
    if (typeof body !== 'object' || body === null || !Array.isArray(body.emails)) throw badRequest('emails must be a list');
    if (body.expectedOwner !== subject) throw new HttpError(409, 'the mailbox owner has changed');
    mailOf(owner);
    const wanted = new Set(body.emails.map((e) => String(e).toLowerCase()));
    const legacy = owner.legacy ?? [];
    let imported = 0;
    for (const account of legacy.filter((a) => wanted.has(a.email.toLowerCase()))) {
      if (!owner.accounts.some((a) => a.email.toLowerCase() === account.email.toLowerCase())) {
        owner.accounts.push({ email: account.email, name: account.email, provider: account.provider ?? 'imap', synced: true, storage: 'vault' });
        foldersOf(owner, account.email);
        imported += 1;
      }
    }
    owner.legacy = legacy.filter((a) => !wanted.has(a.email.toLowerCase()));
    store.save();
    return { imported };
  });
}
