// /v1/folders: an account's folders with their message counts.
import { accountOf, foldersOf, mailOf } from '../mail/mailbox.mjs';

export function registerFolders(router) {
  router.get('/v1/folders', ({ owner, url }) => {
    const account = accountOf(owner, url.searchParams.get('email'));
    const counts = new Map();
    for (const m of mailOf(owner).messages) {
      if (m.account !== account) continue;
      const c = counts.get(m.folder) ?? { total: 0, unread: 0 };
      c.total += 1;
      if (m.keywords?.$seen !== true) c.unread += 1;
      counts.set(m.folder, c);
    }
    return foldersOf(owner, account).map((name) => ({ id: name, name, ...(counts.get(name) ?? { total: 0, unread: 0 }) }));
  });
}
