// Labels stay whole in the real window against the sandbox daemon: no word of a button, chip,
// link, menu item or counter is split over two lines, cut off by its pane or covered by another
// control, at the window's own size and at 600 px, in light and dark, at each font size of the
// settings, in Korean and (the sign-in page) English; the quick reply stays inside the window; a
// long Korean subject still wraps between words. Measured with DOM ranges. Screenshots go to
// build/e2e-screenshots/whole-words-*.png.
/* global window, document, getComputedStyle, NodeFilter */
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { applySettings } from './reading-fixture.mjs';
import { GMAIL, holdDaemonPort, screenshot, setWindowSize, signedInMail, waitForFirstPage } from './mail-fixture.mjs';

let mail;
let page;

// Korean words, then one string longer than any line (which has to break somewhere).
const WORDS = '분기별 서비스 운영 지표와 장애 대응 절차 개선 방안에 대한 검토를 요청드립니다 회의 자료는';
const UNBROKEN = 'https://example.org/회의자료/분기별서비스운영지표와장애대응절차개선방안검토/abcdefghijklmnopqrstuvwxyz0123456789';
const LONG_SUBJECT = `${WORDS} ${UNBROKEN}`;

before(async () => {
  mail = await signedInMail();
  page = await mail.start();
  await waitForFirstPage(page);
  const sent = await mail.request('POST', '/v1/messages/send', { email: GMAIL, to: GMAIL, subject: LONG_SUBJECT, body: `${LONG_SUBJECT}\n\n확인 부탁드립니다.` });
  assert.equal(sent.status, 200, await sent.text());
});

after(async () => {
  await mail?.stop();
});

/**
 * What is wrong with the visible controls now: words split over lines, controls cut off
 * sideways by a pane (or the window), and controls, texts or icons drawn over other controls.
 * Controls: buttons, links, menu items, tabs, the sidebar's counts and every short text with a
 * number in it (list counts, dates, the quick reply's character count).
 */
function layoutFaults() {
  const CONTROLS = 'button, a[href], textarea, input:not([type="hidden"]), select, [role="button"], [role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"], [role="tab"], [aria-label^="unread "], [aria-label^="total "]';
  const shown = (el) => {
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    const r = el.getBoundingClientRect();
    return r.width > 2 && r.height > 2 && r.bottom > 0 && r.top < window.innerHeight;
  };
  // With a menu or a dialog open, only what it shows is looked at: it covers the rest on purpose.
  const layers = [...document.querySelectorAll('[role="menu"], [role="dialog"]')].filter(shown);
  const layer = layers.at(-1) ?? document.body;
  const counters = [...layer.querySelectorAll('*')].filter((el) => el.children.length === 0 && /\d/.test(el.textContent) && el.textContent.trim().length <= 24);
  const controls = [...new Set([...layer.querySelectorAll(CONTROLS), ...counters])].filter(shown);
  const name = (el) => (el.getAttribute('aria-label') || el.textContent || el.getAttribute('title') || el.tagName).trim().slice(0, 40);
  // The part of the window that `from` and its ancestors let through.
  const clipOf = (from) => {
    let clip = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    for (let a = from; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const r = a.getBoundingClientRect();
      clip = { left: Math.max(clip.left, r.left), top: Math.max(clip.top, r.top), right: Math.min(clip.right, r.right), bottom: Math.min(clip.bottom, r.bottom) };
    }
    return clip;
  };
  const visible = (r, clip) => ({ left: Math.max(r.left, clip.left), top: Math.max(r.top, clip.top), right: Math.min(r.right, clip.right), bottom: Math.min(r.bottom, clip.bottom) });
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 2 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 2;
  const faults = { split: [], cut: [], covered: [] };
  for (const el of controls) {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const word of node.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top / 3)));
        if (tops.size > 1) faults.split.push(`${name(el)}: ${word[0]}`);
      }
    }
    const r = el.getBoundingClientRect();
    const clip = clipOf(el.parentElement);
    // Cut sideways while in view: part of the control is hidden by its pane.
    if (r.bottom > clip.top && r.top < clip.bottom && (r.left < clip.left - 1 || r.right > clip.right + 1)) faults.cut.push(name(el));
  }
  // Controls over controls, and any text drawn over a control it is not part of.
  const boxes = controls.map((el) => ({ el, ...visible(el.getBoundingClientRect(), clipOf(el.parentElement)) }));
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) {
      const [a, b] = [boxes[i], boxes[j]];
      if (!a.el.contains(b.el) && !b.el.contains(a.el) && overlap(a, b)) faults.covered.push(`${name(a.el)} / ${name(b.el)}`);
    }
  }
  const drawn = [...layer.querySelectorAll('svg')].filter(shown).map((icon) => ({ node: icon, label: 'an icon', rects: [icon.getBoundingClientRect()] }));
  const texts = document.createTreeWalker(layer, NodeFilter.SHOW_TEXT);
  for (let node = texts.nextNode(); node; node = texts.nextNode()) {
    if (node.data.trim() === '' || !shown(node.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    drawn.push({ node, label: `"${node.data.trim().slice(0, 30)}"`, rects: [...range.getClientRects()] });
  }
  for (const { node, label, rects } of drawn) {
    const clip = clipOf(node.parentElement);
    for (const rect of rects) {
      const t = visible(rect, clip);
      for (const b of boxes) {
        if (!b.el.contains(node) && !node.parentElement.contains(b.el) && overlap(t, b)) faults.covered.push(`${label} over ${name(b.el)}`);
      }
    }
  }
  return faults;
}

async function look(name) {
  await page.waitForTimeout(400); // colour and width transitions
  await screenshot(page, `whole-words-${name}`);
  return page.evaluate(layoutFaults);
}

/** Opens the message with this subject from the Gmail inbox list. */
async function openMessage(subject) {
  await page.locator('[data-email-list-scroll] [role="option"]', { hasText: subject }).first().click();
  await page.getByRole('heading', { level: 1, name: subject }).waitFor();
}

async function typeQuickReply() {
  await page.getByRole('textbox', { name: 'Write a quick reply...' }).click();
  await page.keyboard.type('Thanks, I will read it today');
  await page.getByText('28 characters').waitFor();
}

/** Opens the menu from `open`, looks, and closes it again with Escape. */
async function lookAtMenu(name, open) {
  await open();
  await page.getByRole('menu').first().waitFor();
  const faults = await look(name);
  await page.keyboard.press('Escape');
  await page.getByRole('menu').first().waitFor({ state: 'detached' });
  return faults;
}

/**
 * Every screen with controls in one window state: the newsletter (an images bar, an unsubscribe
 * link) with a quick reply typed where the reading pane shows it, else the conversation view; the
 * header's actions and the list's chips; a selection's bar; the row menu; the composer; the
 * settings page. Answers the faults of each screen by name.
 */
async function lookEverywhere(scene, wide) {
  const found = {};
  await page.locator('[data-email-list-scroll] [role="option"]', { hasText: 'This week in open-source mail' }).first().click();
  if (wide) {
    await page.getByRole('heading', { level: 1, name: 'This week in open-source mail' }).waitFor();
    await page.getByRole('button', { name: '이미지 표시' }).waitFor();
    await typeQuickReply();
  } else {
    await page.getByRole('button', { name: 'Go back' }).waitFor();
  }
  found.message = await look(`${scene}-message`);
  if (wide) {
    // The whole box stays inside the window: its pane scrolls to it.
    const box = await page.evaluate(() => {
      const area = document.querySelector('textarea[aria-label="Write a quick reply..."]');
      return { bottom: Math.round(area.parentElement.parentElement.getBoundingClientRect().bottom), height: window.innerHeight };
    });
    if (box.bottom > box.height) found.message.cut.push(`the quick reply ends at ${box.bottom} px`);
    // A typed reply would come back after the next reload; it goes with Cancel.
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('[data-email-viewer]').evaluate((el) => (el.scrollTop = 0));
    found.top = await look(`${scene}-top`);
    // The header's menus open while the pointer is over their buttons.
    for (const [key, label] of [['replyMenu', 'More reply options'], ['actionsMenu', 'More actions']]) {
      await page.getByRole('button', { name: label, exact: true }).hover();
      await page.getByRole('menu', { name: label }).waitFor();
      found[key] = await look(`${scene}-${key}`);
      await page.mouse.move(1, 1);
      await page.getByRole('menu', { name: label }).waitFor({ state: 'hidden' });
    }
  } else {
    await page.getByRole('button', { name: 'Go back' }).first().click();
  }
  await page.getByRole('button', { name: '전체 선택' }).click();
  await page.locator('[data-batch-bar="open"]').waitFor();
  found.selection = await look(`${scene}-selection`);
  await page.getByRole('button', { name: '전체 해제' }).click();
  found.rowMenu = await lookAtMenu(`${scene}-row-menu`, () => page.locator('[data-email-list-scroll] [role="option"]').nth(1).click({ button: 'right' }));
  await page.getByRole('button', { name: wide ? '편지쓰기' : 'Compose' }).first().click();
  const composer = page.getByRole('dialog', { name: '새 메시지' });
  await composer.waitFor();
  found.composer = await look(`${scene}-composer`);
  await composer.getByRole('button', { name: '닫기' }).click();
  await composer.waitFor({ state: 'detached' });
  if (!wide) await page.getByRole('button', { name: 'Toggle menu' }).click();
  await page.getByRole('button', { name: /메뉴/ }).click();
  await page.getByRole('button', { name: '설정', exact: true }).click();
  await page.getByRole('heading', { name: '설정', exact: true }).waitFor();
  for (const [key, tab] of [['settings', '화면 설정'], ['settingsMail', '이메일 동작'], ['settingsAccount', '계정'], ['settingsAdvanced', '고급 설정']]) {
    await page.getByRole('navigation', { name: '설정' }).getByRole('button', { name: tab, exact: true }).click();
    found[key] = await look(`${scene}-${key}`);
  }
  await page.getByRole('button', { name: /메일로 돌아가기/ }).click();
  return found;
}

// The window's own size and 600 px, each font size of the settings, light and dark.
const SCENES = [
  ['light', 'medium', 1100],
  ['dark', 'medium', 1100],
  ['light', 'large', 1100],
  ['dark', 'small', 1100],
  ['light', 'large', 600],
  ['dark', 'medium', 600],
];

test('no control word is split, cut or covered: window size and 600 px, light and dark, every font size', { timeout: 400_000 }, async () => {
  const found = {};
  for (const [theme, fontSize, width] of SCENES) {
    const scene = `${theme}-${fontSize}-${width}`;
    await setWindowSize(page, width, 720);
    await applySettings(page, { fontSize, markAsReadDelay: -1 }, theme);
    for (const [screen, faults] of Object.entries(await lookEverywhere(scene, width > 700))) {
      if (faults.split.length + faults.cut.length + faults.covered.length > 0) found[`${scene} ${screen}`] = faults;
    }
  }
  assert.deepEqual(found, {});
});

test('a long Korean subject wraps between words, in the header and in the body, and a longer string stays in the pane', { timeout: 120_000 }, async () => {
  await setWindowSize(page, 1100, 720);
  await applySettings(page, { fontSize: 'large', markAsReadDelay: -1 }, 'light');
  await openMessage(LONG_SUBJECT);
  const seen = await page.evaluate((words) => {
    // Where each line begins: the index of its first character in the text.
    const lineStarts = (text) => {
      const range = text.ownerDocument.createRange();
      const out = [];
      let top = -Infinity;
      for (let i = 0; i < text.length; i += 1) {
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const rect = range.getClientRects()[0];
        if (rect && rect.top > top + 2) {
          top = rect.top;
          out.push(i);
        }
      }
      return out;
    };
    // The character before each line that begins among the words (not in the long string).
    const before = (text) => lineStarts(text).filter((i) => i > 0 && i <= words.length).map((i) => text.data[i - 1]);
    const pane = document.querySelector('[data-email-viewer]');
    const heading = pane.querySelector('h1');
    const frame = pane.querySelector('iframe[data-mail-frame]').contentDocument;
    const body = frame.createTreeWalker(frame.body, NodeFilter.SHOW_TEXT);
    let text = body.nextNode();
    while (text && !text.data.startsWith(words.slice(0, 5))) text = body.nextNode();
    return {
      heading: before(heading.firstChild),
      body: before(text),
      headingRight: Math.round(heading.getBoundingClientRect().right),
      paneRight: Math.round(pane.getBoundingClientRect().right),
      paneOverflow: pane.scrollWidth - pane.clientWidth,
      frameOverflow: frame.documentElement.scrollWidth - frame.defaultView.innerWidth,
    };
  }, WORDS);
  await screenshot(page, 'whole-words-korean-subject');
  for (const where of ['heading', 'body']) {
    assert.ok(seen[where].length >= 1, `${where}: ${JSON.stringify(seen)}`);
    assert.deepEqual(seen[where], seen[where].map(() => ' '), `${where}: ${JSON.stringify(seen)}`);
  }
  assert.ok(seen.headingRight <= seen.paneRight && seen.paneOverflow <= 0 && seen.frameOverflow <= 1, JSON.stringify(seen));
});

test('with the daemon gone while a message loads, its status is drawn over no control', { timeout: 120_000 }, async () => {
  // The large font: a narrow pane, whose middle a control's width reaches.
  await setWindowSize(page, 1100, 720);
  await applySettings(page, { fontSize: 'large', markAsReadDelay: -1 }, 'light');
  await openMessage('This week in open-source mail');
  await page.getByRole('button', { name: '이미지 표시' }).waitFor();
  const held = await holdDaemonPort(mail, { hang: true });
  try {
    await page.locator('[data-email-list-scroll] [role="option"]', { hasText: 'Links for the reading group' }).first().click();
    await page.getByText('Loading email...').waitFor();
    // The pane scrolled from top to bottom: a text fixed in its middle lies over its controls in turn.
    const found = new Set();
    const pane = page.locator('[data-email-viewer]');
    const end = await pane.evaluate((el) => el.scrollHeight - el.clientHeight);
    for (let top = 0; top <= end + 10; top += 10) {
      await pane.evaluate((el, y) => (el.scrollTop = y), top);
      for (const fault of (await page.evaluate(layoutFaults)).covered) found.add(fault);
    }
    await screenshot(page, 'whole-words-loading');
    assert.deepEqual([...found], []);
  } finally {
    await held.release();
  }
});

test('the sign-in page in English: no word split, cut or covered at the window size and at 600 px', { timeout: 120_000 }, async () => {
  await setWindowSize(page, 1100, 720);
  await page.getByRole('button', { name: /메뉴/ }).click();
  await page.getByRole('button', { name: '로그아웃' }).click();
  await page.getByRole('button', { name: '언어' }).click({ timeout: 20_000 });
  await page.getByRole('menuitemradio', { name: 'English' }).click();
  await page.getByRole('button', { name: 'Sign in with PAVO' }).waitFor();
  const found = {};
  for (const width of [1100, 600]) {
    await setWindowSize(page, width, 720);
    found[width] = await look(`sign-in-english-${width}`);
    found[`${width} menu`] = await lookAtMenu(`sign-in-english-${width}-menu`, () => page.getByRole('button', { name: 'Language' }).click());
  }
  const none = { split: [], cut: [], covered: [] };
  assert.deepEqual(found, { 1100: none, '1100 menu': none, 600: none, '600 menu': none });
});
