// /v1/identities: the addresses mail can be sent from (one per connected account).
import { syncHeaders } from './sync-header.mjs';
import { Reply } from '../http.mjs';

export function registerIdentities(router) {
  router.get('/v1/identities', ({ owner }) => {
    const list = (owner.accounts ?? []).map((a) => ({ email: a.email, name: a.name ?? a.email, provider: a.provider, synced: a.synced, storage: a.storage }));
    return new Reply(200, list, syncHeaders());
  });
}
