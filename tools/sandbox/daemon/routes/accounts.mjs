// /v1/accounts: the owner's mail accounts.
export function registerAccounts(router) {
  router.get('/v1/accounts', ({ owner }) => owner.accounts);
}
