export const TEST_IDS = {
  SYNC_NOTICE: 'mail-account-sync-notice',
  SYNC_BUTTON: 'mail-account-sync-button',
  UPLOAD_BUTTON: 'mail-account-upload-button',
  ACCOUNT_STATE: 'mail-account-state',
} as const;

export type TestId = (typeof TEST_IDS)[keyof typeof TEST_IDS];
