import { cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildMailboxTree } from '../../lib/utils';
import { mailboxRecord } from '../../testing/records';
import { Sidebar, type SidebarProps } from './sidebar';
import { chooseExpanded, storeAccountOrder } from './sidebar-state';

const GMAIL = 'pavo.sandbox@gmail.com';
const KOREAN = 'minji.kim@pavo.kr';

const twoAccounts = [
  mailboxRecord(`${GMAIL}::INBOX`, '받은편지함', { role: 'inbox', accountId: GMAIL, accountName: GMAIL, unreadEmails: 4, totalEmails: 40 }),
  mailboxRecord(`${GMAIL}::Notifications`, 'Notifications', { accountId: GMAIL, accountName: GMAIL, unreadEmails: 500, totalEmails: 5000 }),
  mailboxRecord(`${KOREAN}::INBOX`, '받은편지함', { role: 'inbox', accountId: KOREAN, accountName: KOREAN, unreadEmails: 0, totalEmails: 7 }),
  mailboxRecord(`${KOREAN}::휴지통`, '휴지통', { role: 'trash', accountId: KOREAN, accountName: KOREAN }),
];
const roots = [`account-root-${GMAIL}`, `account-root-${KOREAN}`];

function renderSidebar(props: Partial<SidebarProps> = {}) {
  const onMailboxSelect = vi.fn();
  const onSearch = vi.fn();
  const onClearSearch = vi.fn();
  const onLogout = vi.fn();
  render(<Sidebar mailboxes={twoAccounts} onMailboxSelect={onMailboxSelect} onSearch={onSearch} onClearSearch={onClearSearch} onLogout={onLogout} onCompose={() => undefined} {...props} />);
  return { onMailboxSelect, onSearch, onClearSearch, onLogout };
}

const rootNames = () => screen.getAllByRole('treeitem').filter((el) => el.dataset.mailboxId?.startsWith('account-root-')).map((el) => el.dataset.mailboxId);

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('expanded nodes', () => {
  it('expands every account root by default with two accounts, and stores them', () => {
    const choice = chooseExpanded(buildMailboxTree(twoAccounts), null);
    expect(choice).toEqual({ expanded: roots, store: roots });
  });

  it.each<[string, string, string[], string[] | null]>([
    ['drops removed ids and stores the shorter list', JSON.stringify([roots[1], 'gone::INBOX']), [roots[1]], [roots[1]]],
    ['keeps a list whose ids all exist without rewriting it', JSON.stringify([roots[0]]), [roots[0]], null],
    ['treats a value that is not a list as empty', '{"a":1}', [], null],
  ])('%s', (_name, stored, expanded, store) => {
    expect(chooseExpanded(buildMailboxTree(twoAccounts), stored)).toEqual({ expanded, store });
  });

  it('falls back to the default for unreadable text, with a console error', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(chooseExpanded(buildMailboxTree(twoAccounts), '[oops').expanded).toEqual(roots);
    expect(err.mock.calls[0][0]).toBe('Failed to parse expanded mailboxes:');
    err.mockRestore();
  });

  it('remembers a collapse in local storage', async () => {
    renderSidebar();
    expect(JSON.parse(localStorage.getItem('expandedMailboxes') ?? '')).toEqual(roots);
    await userEvent.click(screen.getByRole('button', { name: `접기 ${GMAIL}` }));
    expect(JSON.parse(localStorage.getItem('expandedMailboxes') ?? '')).toEqual([roots[1]]);
    expect(screen.queryByText('Notifications')).toBeNull();
  });
});

describe('account order', () => {
  it('stores the dropped order of account roots and the tree applies it', () => {
    expect(buildMailboxTree(twoAccounts).map((n) => n.id)).toEqual(roots);
    expect(storeAccountOrder([roots[1], roots[0], 'shared-folders-root'])).toBe(true);
    expect(localStorage.getItem('sidebarAccountOrder')).toBe(JSON.stringify([KOREAN, GMAIL]));
    expect(buildMailboxTree(twoAccounts).map((n) => n.id)).toEqual([roots[1], roots[0]]);
    renderSidebar();
    expect(rootNames()).toEqual([roots[1], roots[0]]);
  });

  it('stores nothing when the top level holds no account root', () => {
    expect(storeAccountOrder(['INBOX', 'Sent'])).toBe(false);
    expect(localStorage.getItem('sidebarAccountOrder')).toBeNull();
  });

  it('draws no root and no grip for one account', () => {
    renderSidebar({ mailboxes: twoAccounts.slice(2) });
    expect(rootNames()).toEqual([]);
    expect(screen.queryByLabelText('Drag to reorder')).toBeNull();
  });
});

describe('tree rows', () => {
  it('shows both accounts with unread and total counts, and selects a readable mailbox', async () => {
    const { onMailboxSelect } = renderSidebar({ selectedMailbox: `${GMAIL}::INBOX` });
    expect(screen.getAllByLabelText('Drag to reorder')).toHaveLength(2);
    const notifications = screen.getByRole('button', { name: /Notifications/ });
    expect(within(notifications).getByText('500')).toBeInTheDocument();
    expect(within(notifications).getByText('5000')).toBeInTheDocument();
    // An account root cannot be selected.
    expect(screen.getByRole('button', { name: new RegExp(`^${KOREAN}`) })).toBeDisabled();
    await userEvent.click(notifications);
    expect(onMailboxSelect).toHaveBeenCalledWith(`${GMAIL}::Notifications`);
  });

  it('while collapsed shows icons only: no counts, no grips, no menu', async () => {
    renderSidebar();
    await userEvent.click(screen.getByRole('button', { name: 'Collapse sidebar' }));
    expect(screen.queryByText('5000')).toBeNull();
    expect(screen.queryByLabelText('Drag to reorder')).toBeNull();
    expect(screen.queryByRole('button', { name: /메뉴/ })).toBeNull();
    expect(screen.queryByRole('search')).toBeNull();
  });

  it('shows the disconnected note instead of the loading text', () => {
    renderSidebar({ mailboxes: [], emptyMailboxContent: '연결된 메일 계정이 없습니다.' });
    expect(screen.getByText('연결된 메일 계정이 없습니다.')).toBeInTheDocument();
    expect(screen.queryByText('메일함 로딩 중...')).toBeNull();
  });
});

describe('search and menu', () => {
  it('ignores a query of blanks and searches a padded query as typed; clear empties it', async () => {
    const { onSearch, onClearSearch } = renderSidebar();
    const field = screen.getByRole('textbox', { name: '메일 검색...' });
    expect(field).toHaveAttribute('data-search-input');
    await userEvent.type(field, '   {Enter}');
    expect(onSearch).not.toHaveBeenCalled();
    await userEvent.clear(field);
    await userEvent.type(field, '  report {Enter}');
    expect(onSearch).toHaveBeenCalledWith('  report ');
    await userEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    expect(field).toHaveValue('');
    expect(onClearSearch).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['cleared and confirmed with Enter', '{Control>}a{/Control}{Backspace}{Enter}'],
    ['Esc', '{Escape}'],
  ])('leaves a running search when the field is %s; blanks alone never search', async (_how, keys) => {
    const { onSearch, onClearSearch } = renderSidebar({ activeSearchQuery: 'report' });
    const field = screen.getByRole('textbox', { name: '메일 검색...' });
    expect(field).toHaveValue('report');
    // The page's shortcuts (Escape leaves the shown message) never hear a key meant for the field.
    const heard: string[] = [];
    const page = (e: KeyboardEvent) => heard.push(e.key);
    document.addEventListener('keydown', page);
    await userEvent.click(field);
    await userEvent.keyboard(keys);
    document.removeEventListener('keydown', page);
    expect(onClearSearch).toHaveBeenCalledTimes(1);
    expect(onSearch).not.toHaveBeenCalled();
    expect(field).toHaveValue('');
    expect(heard).not.toContain('Escape');
  });

  it('follows the active query', () => {
    const { rerender } = render(<Sidebar mailboxes={twoAccounts} onMailboxSelect={vi.fn()} onClearSearch={vi.fn()} onSearch={vi.fn()} activeSearchQuery="" />);
    rerender(<Sidebar mailboxes={twoAccounts} onMailboxSelect={vi.fn()} onClearSearch={vi.fn()} onSearch={vi.fn()} activeSearchQuery="invoice" />);
    expect(screen.getByRole('textbox', { name: '메일 검색...' })).toHaveValue('invoice');
  });

  it('opens the menu with settings and sign-out; the dot tells whether the poll runs', async () => {
    const { onLogout } = renderSidebar({ isPushConnected: true });
    expect(screen.getByRole('img', { name: '실시간 업데이트 활성' })).toHaveClass('bg-green-500');
    await userEvent.click(screen.getByRole('button', { name: /메뉴/ }));
    await userEvent.click(screen.getByRole('button', { name: '로그아웃' }));
    expect(onLogout).toHaveBeenCalledTimes(1);
    cleanup();
    renderSidebar({ isPushConnected: false });
    expect(screen.getByRole('img', { name: '실시간 업데이트 비활성' })).toHaveClass('bg-gray-400');
  });
});
