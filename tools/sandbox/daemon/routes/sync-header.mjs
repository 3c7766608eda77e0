// The account sync warning that account and identity listings carry (MAIL_SANDBOX_SYNC_MESSAGE).
export function syncHeaders(env = process.env) {
  const text = env.MAIL_SANDBOX_SYNC_MESSAGE;
  return text ? { 'X-Mail-Sync-Message': encodeURIComponent(text) } : {};
}
