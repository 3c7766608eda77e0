// /v1/folders: an account's folders with their message counts.
import { accountOf, folderCounts, foldersOf } from '../mail/mailbox.mjs';

export function registerFolders(router) {
  router.get('/v1/folders', ({ owner, url }) => {
    const account = accountOf(owner, url.searchParams.get('email'));
    const counts = folderCounts(owner, account);
    return foldersOf(owner, account).map((name) => ({ id: name, name, ...counts.get(name) }));
  });
}
