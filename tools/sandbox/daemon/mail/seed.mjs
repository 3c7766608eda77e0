// Sample mail for a new mailbox owner: a Gmail-style account and a Korean account, with threads,
// unread and starred mail, attachments, an HTML newsletter with remote images, a plain-text mail
// with links, and one label holding 5,000 messages.

export const GMAIL = 'pavo.sandbox@gmail.com';
export const KOREAN = 'minji.kim@pavo.kr';
export const BULK_FOLDER = 'Notifications';
export const BULK_COUNT = 5000;

const GMAIL_FOLDERS = [
  'INBOX',
  '[Gmail]',
  '[Gmail]/Starred',
  '[Gmail]/Important',
  '[Gmail]/Sent Mail',
  '[Gmail]/Drafts',
  '[Gmail]/All Mail',
  '[Gmail]/Spam',
  '[Gmail]/Trash',
  'Receipts',
  BULK_FOLDER,
];

const KOREAN_FOLDERS = ['INBOX', '보낸편지함', '임시보관함', '전체보관함', '스팸함', '휴지통', '프로젝트'];

export function defaultFolders(email) {
  if (email === GMAIL || /@(gmail|googlemail)\.com$/i.test(email)) return GMAIL_FOLDERS.slice();
  if (email === KOREAN) return KOREAN_FOLDERS.slice();
  return ['INBOX', 'Sent', 'Drafts', 'Archive', 'Junk', 'Trash'];
}

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
// A 1×1 transparent PNG.
const PNG_1X1 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

function attachment(filename, contentType, base64) {
  return { filename, content_type: contentType, size: Buffer.from(base64, 'base64').length, content: base64 };
}

const person = (name, address) => ({ name, address });
const ME_G = person('PAVO Sandbox', GMAIL);
const ME_K = person('김민지', KOREAN);

const NEWSLETTER_HTML = `<!doctype html><html><body style="font-family:sans-serif">
<table width="600" align="center"><tr><td>
<img src="https://images.example.com/weekly/header.png" width="600" height="120" alt="Weekly Digest">
<h1>This week in open-source mail</h1>
<p>Three stories we liked this week:</p>
<ul>
<li><a href="https://example.com/articles/imap-idle">Why IMAP IDLE still matters</a></li>
<li><a href="https://example.com/articles/dkim">A friendly guide to DKIM</a></li>
<li><a href="https://example.com/articles/threads">Threading mail without headaches</a></li>
</ul>
<img src="https://images.example.com/weekly/chart.png" width="560" height="240" alt="Chart">
<p style="color:#888">You receive this because you subscribed. <a href="https://example.com/unsubscribe?u=42">Unsubscribe</a></p>
<img src="https://tracker.example.com/open.gif?u=42" width="1" height="1" alt="">
</td></tr></table></body></html>`;

// Minutes before the seed time; the sample reads as recent mail.
function sample(now) {
  const at = (minutesAgo) => new Date(now - minutesAgo * 60_000).toISOString();
  return [
    // Gmail-style account.
    {
      account: GMAIL, folder: 'INBOX', thread: 'launch', date: at(30 * 60),
      from: person('Alice Park', 'alice@example.com'), to: [ME_G],
      subject: 'Launch plan for Thursday', keywords: { $seen: true },
      text: 'Hi,\n\nHere is the launch plan for Thursday. Can you check the checklist by Wednesday noon?\n\nAlice',
    },
    {
      account: GMAIL, folder: 'INBOX', thread: 'launch', date: at(26 * 60),
      from: person('Brian Lee', 'brian@example.com'), to: [ME_G], cc: [person('Alice Park', 'alice@example.com')],
      subject: 'Re: Launch plan for Thursday', keywords: { $seen: true, $flagged: true },
      text: 'Looks good. I added the rollback steps to the checklist.\n\nBrian',
    },
    {
      account: GMAIL, folder: 'INBOX', thread: 'launch', date: at(45),
      from: person('Alice Park', 'alice@example.com'), to: [ME_G],
      subject: 'Re: Launch plan for Thursday', keywords: {},
      text: 'Thanks both! Final slides attached.\n\nAlice',
      attachments: [
        attachment('launch-slides.txt', 'text/plain', b64('Slide 1: Goals\nSlide 2: Timeline\nSlide 3: Risks\n')),
        attachment('timeline.png', 'image/png', PNG_1X1),
      ],
    },
    {
      account: GMAIL, folder: 'INBOX', date: at(5),
      from: person('Weekly Digest', 'digest@news.example.com'), to: [ME_G],
      subject: 'This week in open-source mail', keywords: {},
      html: NEWSLETTER_HTML,
      text: 'This week in open-source mail. Three stories we liked this week.',
      list_unsubscribe: '<https://example.com/unsubscribe?u=42>, <mailto:unsubscribe@news.example.com>',
    },
    {
      account: GMAIL, folder: 'INBOX', date: at(3 * 60),
      from: person('Dana Choi', 'dana@example.org'), to: [ME_G],
      subject: 'Links for the reading group', keywords: {},
      text:
        'Hello!\n\nHere are the links for next week:\n' +
        '- https://example.org/reading/chapter-3\n- https://example.org/reading/notes.pdf\n' +
        '- Slides: https://slides.example.org/s/reading-group\n\nMail me at dana@example.org with questions.\nDana',
    },
    {
      account: GMAIL, folder: 'INBOX', date: at(2 * 24 * 60),
      from: person('Billing', 'billing@shop.example.com'), to: [ME_G],
      subject: 'Your receipt #20931', keywords: { $seen: true },
      text: 'Thank you for your order. Your receipt is attached.',
      attachments: [attachment('receipt-20931.txt', 'text/plain', b64('Order 20931\nTotal: 42.00 USD\n'))],
    },
    {
      account: GMAIL, folder: 'Receipts', date: at(9 * 24 * 60),
      from: person('Billing', 'billing@shop.example.com'), to: [ME_G],
      subject: 'Your receipt #20510', keywords: { $seen: true },
      text: 'Thank you for your order.',
    },
    {
      account: GMAIL, folder: '[Gmail]/Sent Mail', thread: 'launch', date: at(28 * 60),
      from: ME_G, to: [person('Alice Park', 'alice@example.com')],
      subject: 'Re: Launch plan for Thursday', keywords: { $seen: true },
      text: 'Checklist reviewed, two comments inline.',
    },
    {
      account: GMAIL, folder: '[Gmail]/Drafts', date: at(60),
      from: ME_G, to: [person('Brian Lee', 'brian@example.com')],
      subject: 'Notes from the retro', keywords: { $seen: true, $draft: true },
      text: 'Draft: what went well, what to change...',
    },
    {
      account: GMAIL, folder: '[Gmail]/Spam', date: at(4 * 60),
      from: person('Prize Desk', 'winner@lottery.example.net'), to: [ME_G],
      subject: 'You have won!!!', keywords: {},
      text: 'Click here to claim your prize.',
    },
    {
      account: GMAIL, folder: '[Gmail]/Trash', date: at(6 * 24 * 60),
      from: person('Old Friend', 'friend@example.com'), to: [ME_G],
      subject: 'Old plans', keywords: { $seen: true },
      text: 'Never mind.',
    },
    // Korean account.
    {
      account: KOREAN, folder: 'INBOX', thread: 'meeting', date: at(2 * 24 * 60),
      from: person('이서준', 'seojun.lee@pavo.kr'), to: [ME_K],
      subject: '주간 회의 일정 안내', keywords: { $seen: true },
      text: '안녕하세요,\n\n이번 주 회의는 목요일 오후 2시에 3층 회의실에서 진행합니다.\n안건이 있으면 미리 알려 주세요.\n\n이서준 드림',
    },
    {
      account: KOREAN, folder: 'INBOX', thread: 'meeting', date: at(47 * 60),
      from: person('박지은', 'jieun.park@pavo.kr'), to: [ME_K, person('이서준', 'seojun.lee@pavo.kr')],
      subject: 'RE: 주간 회의 일정 안내', keywords: { $seen: true },
      text: '확인했습니다. 디자인 검토 안건을 추가해 주세요.',
    },
    {
      account: KOREAN, folder: 'INBOX', thread: 'meeting', date: at(20 * 60),
      from: person('이서준', 'seojun.lee@pavo.kr'), to: [ME_K],
      subject: 'RE: 주간 회의 일정 안내', keywords: { $flagged: true },
      text: '안건을 추가했습니다. 회의 자료를 첨부합니다.',
      attachments: [attachment('회의자료.txt', 'text/plain', b64('1. 지난주 진행 상황\n2. 디자인 검토\n3. 다음 일정\n'))],
    },
    {
      account: KOREAN, folder: 'INBOX', date: at(15),
      from: person('PAVO 고객센터', 'support@pavo.kr'), to: [ME_K],
      subject: '[PAVO] 보안 알림: 새 기기에서 로그인했습니다', keywords: {},
      text: '새 기기에서 로그인이 확인되었습니다. 본인이 아니라면 https://pavo.kr/security 에서 비밀번호를 바꾸세요.',
    },
    {
      account: KOREAN, folder: 'INBOX', date: at(3 * 24 * 60),
      from: person('Grace Kim', 'grace@example.com'), to: [ME_K],
      subject: 'Conference travel details', keywords: { $seen: true, $flagged: true },
      text: 'Hi Minji,\n\nYour flight and hotel details are attached. See you in Busan!\n\nGrace',
      attachments: [attachment('itinerary.txt', 'text/plain', b64('ICN -> PUS 09:00\nHotel: Haeundae Beach Hotel\n'))],
    },
    {
      account: KOREAN, folder: '프로젝트', date: at(8 * 24 * 60),
      from: person('최현우', 'hyunwoo.choi@pavo.kr'), to: [ME_K],
      subject: '프로젝트 킥오프 자료', keywords: { $seen: true },
      text: '킥오프 자료 공유드립니다.',
    },
    {
      account: KOREAN, folder: '보낸편지함', thread: 'meeting', date: at(46 * 60),
      from: ME_K, to: [person('이서준', 'seojun.lee@pavo.kr')],
      subject: 'RE: 주간 회의 일정 안내', keywords: { $seen: true },
      text: '참석하겠습니다.',
    },
  ];
}

function bulk(now) {
  const out = [];
  const kinds = [
    ['CI', 'ci@builds.example.com', (n) => `Build #${n} passed`, (n) => `All checks passed for build #${n}.`],
    ['모니터링', 'alert@monitor.pavo.kr', (n) => `[알림] 서버 응답 지연 #${n}`, (n) => `서버 응답 시간이 기준을 넘었습니다 (사건 번호 ${n}).`],
    ['Calendar', 'calendar@example.com', (n) => `Reminder: stand-up (${n})`, () => 'Daily stand-up starts in 10 minutes.'],
  ];
  for (let i = 0; i < BULK_COUNT; i += 1) {
    const [name, address, subject, text] = kinds[i % kinds.length];
    const n = BULK_COUNT - i;
    out.push({
      account: GMAIL,
      folder: BULK_FOLDER,
      date: new Date(now - (i * 97 + 11) * 60_000).toISOString(),
      from: person(name, address),
      to: [ME_G],
      subject: subject(n),
      keywords: i % 10 === 0 ? {} : { $seen: true },
      text: text(n),
    });
  }
  return out;
}

// Fills a new owner's record. `nextId` hands out message ids.
export function seedOwner(record, now = Date.now()) {
  record.accounts = [
    { email: GMAIL, name: 'PAVO Sandbox', provider: 'gmail', synced: true, storage: 'vault' },
    { email: KOREAN, name: '김민지', provider: 'imap', synced: true, storage: 'vault' },
  ];
  record.legacy = [];
  const mail = { nextId: 1, folders: {}, messages: [] };
  for (const account of record.accounts) mail.folders[account.email] = defaultFolders(account.email);
  const threadKeys = new Map();
  for (const m of [...sample(now), ...bulk(now)]) {
    const id = String(mail.nextId++);
    let messageId = `<${id}.sandbox@${m.account.split('@')[1]}>`;
    if (m.thread) {
      if (!threadKeys.has(m.thread)) threadKeys.set(m.thread, `<thread-${m.thread}@sandbox.pavo>`);
      messageId = threadKeys.get(m.thread);
    }
    const message = { ...m, id, message_id: messageId };
    delete message.thread;
    mail.messages.push(message);
  }
  record.mail = mail;
  return record;
}
