// The mail screen against the real sandbox daemon: what the list shows after the composer saved.
import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { useSettingsStore } from '../../stores/settings-store';
import { useUIStore } from '../../stores/ui-store';
import { startSandboxDaemon, type SandboxDaemon } from '../../testing/sandbox-daemon';
import { MailDashboard } from './mail-dashboard';

vi.mock('../../lib/new-mail-sound', () => ({ playNewMailSound: vi.fn() }));

const GMAIL = 'pavo.sandbox@gmail.com';
const store = () => useEmailStore.getState();

vi.setConfig({ testTimeout: 30_000 });

let daemon: SandboxDaemon;
let client: LocalHttpMailBackend;

// The virtual list measures its scroll box; give it a window-sized one.
const sizes = ['clientHeight', 'clientWidth'] as const;
const measured = sizes.map((key) => Object.getOwnPropertyDescriptor(HTMLElement.prototype, key));
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 800 });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 400 });
});
afterAll(() => sizes.forEach((key, i) => (measured[i] ? Object.defineProperty(HTMLElement.prototype, key, measured[i]) : delete (HTMLElement.prototype as unknown as Record<string, unknown>)[key])));

beforeEach(async () => {
  daemon = await startSandboxDaemon();
  localStorage.clear();
  sessionStorage.clear();
  useEmailStore.setState(useEmailStore.getInitialState(), true);
  useUIStore.setState(useUIStore.getInitialState(), true);
  useSettingsStore.getState().resetToDefaults();
  client = new LocalHttpMailBackend({ baseUrl: daemon.baseUrl, sessionToken: daemon.token, accountEmail: GMAIL });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  useAuthStore.setState({ isAuthenticated: true, isLoading: false, client, username: GMAIL, serverUrl: daemon.baseUrl });
}, 30_000);

afterEach(async () => {
  cleanup();
  // Quiet refreshes still running end while the daemon answers.
  await store().refreshCounts(client);
  useAuthStore.setState(useAuthStore.getInitialState(), true);
  vi.restoreAllMocks();
  await daemon?.stop();
});

/** The screen with the first account's mailbox named `name` shown. */
async function show(name: RegExp): Promise<void> {
  render(<MailDashboard />);
  // The first list comes from a daemon that has just started: a busy machine may take seconds.
  await waitFor(() => expect(store().emails.length).toBeGreaterThan(0), { timeout: 15_000 });
  await userEvent.click(within(screen.getByRole('tree')).getAllByRole('button', { name })[0]);
  await waitFor(() => expect(store().mailboxes.find((m) => m.id === store().selectedMailbox)?.name).toMatch(name));
  await waitFor(() => expect(store().isLoading).toBe(false));
}

/** The ids the daemon holds in the account's drafts folder, newest first. */
async function draftIds(): Promise<string[]> {
  const reply = await client.request('GET', `/v1/messages?email=${encodeURIComponent(GMAIL)}&folder=${encodeURIComponent('[Gmail]/Drafts')}&limit=500`);
  return (reply.json as { messages: { id: string }[] }).messages.map((m) => m.id);
}

const subjects = () => within(screen.getByRole('listbox')).getAllByRole('option').map((row) => row.textContent ?? '');
const heading = () => screen.getByRole('listbox').getAttribute('aria-label');

/** Writes a new message; `saveFirst` saves it with the button, then types on, before closing. */
async function writeAndClose(subject: string, saveFirst: boolean): Promise<void> {
  await userEvent.click(screen.getAllByRole('button', { name: '편지쓰기' })[0]);
  const dialog = screen.getByRole('dialog', { name: '새 메시지' });
  await userEvent.type(within(dialog).getByRole('textbox', { name: '제목' }), subject);
  await userEvent.type(within(dialog).getByRole('textbox', { name: '메시지를 작성하세요...' }), 'See you at 7');
  if (saveFirst) {
    await userEvent.click(within(dialog).getByRole('button', { name: '임시 저장' }));
    await within(dialog).findByText(/저장됨/);
    await userEvent.type(within(dialog).getByRole('textbox', { name: '메시지를 작성하세요...' }), '!');
  }
  await userEvent.click(within(dialog).getByRole('button', { name: '닫기' }));
  await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
}

describe('a draft saved while the drafts mailbox is shown', () => {
  it.each([
    ['closed right after typing', false],
    ['saved, changed and closed (saved twice)', true],
  ])('%s: shows as one row, and the heading counts the rows', async (_name, saveFirst) => {
    await show(/임시보관함/);
    const before = subjects();
    expect(heading()).toBe(`${before.length} 대화`);

    await writeAndClose('Plans for Friday', saveFirst);

    const saved = await draftIds();
    expect(saved).toHaveLength(before.length + 1);
    await waitFor(() => expect({ rows: subjects().length, heading: heading() }).toEqual({ rows: before.length + 1, heading: `${before.length + 1} 대화` }));
    // The rows are the drafts the daemon holds now: the last save's, not an earlier one's.
    await waitFor(() => expect(store().emails.map((e) => e.id)).toEqual(saved));
    expect(subjects().filter((s) => s.includes('Plans for Friday'))).toHaveLength(1);
    expect(store().totalEmails).toBe(before.length + 1);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('another mailbox shown: its list is not asked for again, and stays as it was', async () => {
    await show(/받은편지함/);
    const before = subjects();
    const getEmails = vi.spyOn(client, 'getEmails');
    await writeAndClose('Plans for Friday', false);
    // The count refresh after the save has run.
    await act(() => store().refreshCounts(client));
    expect(getEmails).not.toHaveBeenCalled();
    expect(subjects()).toEqual(before);
  });
});
