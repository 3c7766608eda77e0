// The page's start-up in the real window: the sign-in page, a browser sign-in through the
// sandbox identity service, the empty inbox and the connect dialog, legacy accounts, the
// language switch and a sign-out from outside. Screenshots (light, dark, narrow) go to
// build/e2e-screenshots/.
/* global window, document, getComputedStyle, MutationObserver */
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chmod, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, makeSandbox, removeSandbox, ROOT, waitFor } from './harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from './identity-sandbox.mjs';

const SHOTS = path.join(ROOT, 'build', 'e2e-screenshots');
const SIGN_IN = 'PAVO으로 로그인';

let identity;
before(async () => {
  identity = await startIdentityService();
  await mkdir(SHOTS, { recursive: true });
});
after(async () => {
  await identity?.stop();
});

/** Light, dark and narrow screenshots of what the window shows now. */
async function screenshots(page, name) {
  await page.screenshot({ path: path.join(SHOTS, `page-startup-${name}-light.png`) });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  await page.waitForTimeout(400); // colour transitions
  await page.screenshot({ path: path.join(SHOTS, `page-startup-${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  await page.waitForTimeout(400); // colour transitions
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 400, height: 740, deviceScaleFactor: 1, mobile: false });
  await page.screenshot({ path: path.join(SHOTS, `page-startup-${name}-narrow.png`) });
  await cdp.send('Emulation.clearDeviceMetricsOverride');
  await cdp.detach();
}

/**
 * A stand-in for xdg-open, first on PATH: like a browser, it loads the authorization URL and
 * follows the redirect to the shell's loopback callback.
 */
async function installBrowser(root) {
  const bin = path.join(root, 'browser-bin');
  await mkdir(bin, { recursive: true });
  await writeFile(path.join(bin, 'browser.mjs'), 'const reply = await fetch(process.argv[2]);\nawait reply.text();\n');
  const opener = ['#!/bin/sh', 'dir=$(dirname "$0")', 'printf "%s\\n" "$1" >> "$dir/opened.log"', `"${process.execPath}" "$dir/browser.mjs" "$1" >/dev/null 2>&1 &`, 'exit 0', ''];
  await writeFile(path.join(bin, 'xdg-open'), opener.join('\n'));
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  return bin;
}

/** EMAIL_BIN: the sandbox daemon behind a wrapper that notes each start. */
async function loggingDaemon(root) {
  const wrapper = path.join(root, 'email');
  const starts = path.join(root, 'daemon-starts.log');
  await writeFile(wrapper, `#!/bin/sh\necho started >> '${starts}'\nexec '${SANDBOX_EMAIL}' "$@"\n`);
  await chmod(wrapper, 0o755);
  return { wrapper, starts };
}

/** The shell commands the page has invoked so far, read from the window shell's trace. */
function invoked(app) {
  return [...app.stderr.matchAll(/"method":"Runtime\.bindingCalled".*?\\"cmd\\":\\"([^\\"]+)\\"/g)].map((m) => m[1]);
}

async function launch(sandbox, env = {}) {
  const bin = await installBrowser(sandbox.root);
  const daemon = await loggingDaemon(sandbox.root);
  const app = await launchApp({
    sandbox,
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      PAVO_SANDBOX_ISSUER_URL: identity.issuer,
      EMAIL_BIN: daemon.wrapper,
      MAIL_SANDBOX_SEED: '0',
      PAVO_SHELL_TRACE: '1',
      ...env,
    },
  });
  return { app, daemon, bin };
}

/**
 * Ends the app (when it started), then its daemon, and removes the sandbox. The app goes first:
 * while it runs, the page's next request has the shell start the daemon again.
 */
async function finish(app, sandbox) {
  try {
    if (app) {
      await app.close();
      await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR);
    }
  } finally {
    await removeSandbox(sandbox);
  }
}

/** The font files the browser used for the text of the first element matching `selector`. */
async function fontsOf(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts;
  } finally {
    await cdp.detach();
  }
}

describe('signed out, then signed in, then connected', () => {
  let sandbox;
  let app;
  let daemon;
  let bin;
  before(async () => {
    sandbox = await makeSandbox();
    ({ app, daemon, bin } = await launch(sandbox));
  });
  after(async () => {
    if (sandbox) await finish(app, sandbox);
  });

  test('signed out: one identity call, the sign-in page in Korean with a real font, no session and no daemon', async () => {
    const page = app.page;
    await page.getByRole('button', { name: SIGN_IN }).waitFor({ timeout: 60_000 });
    assert.deepEqual(invoked(app), ['pavo_identity']);
    assert.equal(existsSync(daemon.starts), false, 'no daemon was started');
    assert.ok(await page.getByText('JMAP · MCP 메일 작업 공간').isVisible());
    assert.ok(await page.getByRole('heading', { name: 'PAVO Mail' }).isVisible());
    // Hangul drawn with a CJK font, not with boxes of a Latin face.
    const fonts = await fontsOf(page, 'button.w-full');
    assert.ok(
      fonts.some((f) => /CJK|Hangul|Gothic|Nanum|Pretendard|KR/i.test(f.familyName) && f.glyphCount > 0),
      `fonts used: ${JSON.stringify(fonts)}`,
    );
    await screenshots(page, 'sign-in');
  });

  test("dark theme: the sign-in button keeps HeroUI's primary colour, the views keep their own token", async () => {
    const page = app.page;
    await page.emulateMedia({ colorScheme: 'dark' });
    try {
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
      const read = () =>
        page.evaluate((name) => {
          const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);
          // What a view's bg-primary and HeroUI's own primary resolve to here.
          const probe = (setup) => {
            const el = document.createElement('div');
            setup(el);
            document.body.append(el);
            const colour = getComputedStyle(el).backgroundColor;
            el.remove();
            return colour;
          };
          return {
            button: button ? getComputedStyle(button).backgroundColor : 'no button',
            view: probe((el) => (el.className = 'bg-primary')),
            heroui: probe((el) => (el.style.backgroundColor = 'hsl(var(--heroui-primary))')),
          };
        }, SIGN_IN);
      // Colour transitions end within a moment; wait for the button's settled colour.
      let colours = await read();
      await waitFor(async () => (colours = await read()).button === colours.heroui, { what: "the button in HeroUI's primary", timeoutMs: 5_000 }).catch(() => {});
      assert.equal(colours.view, 'rgb(250, 250, 250)', 'the views\' primary token in dark');
      assert.equal(colours.button, colours.heroui);
      assert.notEqual(colours.button, colours.view);
    } finally {
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    }
  });

  test('English and back: English texts and the path /en', async () => {
    const page = app.page;
    await page.getByRole('button', { name: '언어' }).click();
    await page.getByRole('menu', { name: 'Language Actions' }).waitFor();
    await page.getByRole('menuitemradio', { name: 'English' }).click();
    await page.getByRole('button', { name: 'Sign in with PAVO' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Privacy' }).getAttribute('href'), '/en/legal/privacy');
    assert.ok(await page.getByText('JMAP & MCP Enabled Workspace').isVisible());
    await screenshots(page, 'sign-in-english');
    await page.getByRole('button', { name: 'Language' }).click();
    await page.getByRole('menuitemradio', { name: '한국어' }).click();
    await page.getByRole('button', { name: SIGN_IN }).waitFor();
    assert.equal(await page.getByRole('link', { name: '개인정보처리방침' }).getAttribute('href'), '/ko/legal/privacy');
  });

  test('the button signs in through the sandbox identity service; the gate reloads into the empty inbox', async () => {
    const page = app.page;
    await page.getByRole('button', { name: SIGN_IN }).click();
    await page.getByText('메일 계정을 연결해 보세요').waitFor({ timeout: 60_000 });
    const opened = (await readFile(path.join(bin, 'opened.log'), 'utf8')).trim().split('\n');
    assert.equal(opened.length, 1);
    assert.ok(opened[0].startsWith(`${identity.issuer}/oauth2/authorize?`));
    assert.ok(existsSync(path.join(sandbox.home, '.pavo', 'session')));
    assert.ok(await page.getByText('연결된 메일 계정이 없습니다.').isVisible());
    assert.ok(await page.getByText('PAVO 로그인됨 · user@sandbox.test').isVisible());
    assert.equal(await page.getByTestId('mail-account-sync-notice').count(), 0);
    assert.equal(await page.getByRole('region', { name: '이전 메일 계정 복구' }).count(), 0);
    const calls = invoked(app);
    assert.deepEqual(calls.slice(0, 2), ['pavo_identity', 'pavo_auth_login']);
    assert.ok(calls.includes('gui_session'));
    await screenshots(page, 'empty-inbox');
  });

  test('the connect dialog opens from both buttons', async () => {
    const page = app.page;
    const dialog = page.getByRole('dialog', { name: '메일 계정 연결' });
    await page.locator('main').getByRole('button', { name: '메일 계정 연결' }).click();
    await dialog.waitFor();
    assert.equal(await dialog.getByLabel('이메일').inputValue(), 'user@sandbox.test');
    assert.equal(await dialog.getByRole('button', { name: 'Gmail', exact: true }).getAttribute('aria-pressed'), 'true');
    await screenshots(page, 'connect-dialog');
    await dialog.getByRole('button', { name: '나중에 연결' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('aside').getByRole('button', { name: '메일 계정 연결' }).click();
    await dialog.waitFor();
  });

  test('connecting an IMAP account leaves the disconnected state without a reload and reports the result', async () => {
    const page = app.page;
    // Any loading screen from here on would mean the gate started over.
    await page.evaluate(() => {
      window.__sawLoading = false;
      new MutationObserver(() => {
        if (document.body.textContent.includes('로그인 확인 중…')) window.__sawLoading = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const dialog = page.getByRole('dialog', { name: '메일 계정 연결' });
    await dialog.getByRole('button', { name: '직접 연결(IMAP/SMTP)' }).click();
    await dialog.getByLabel('이메일').fill('me@company.example');
    await dialog.getByLabel('비밀번호 또는 앱 비밀번호').fill('imap-password');
    await dialog.getByLabel('IMAP 서버').fill('imap.company.example');
    await dialog.getByLabel('SMTP 서버').fill('smtp.company.example');
    await screenshots(page, 'connect-imap');
    await dialog.getByRole('button', { name: '메일 계정 연결' }).click();
    const notice = page.getByTestId('mail-account-sync-notice');
    await notice.waitFor();
    assert.match(await notice.textContent(), /me@company\.example 연결됨/);
    assert.equal(await notice.getAttribute('role'), 'status');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByText('메일 계정을 연결해 보세요').count(), 0);
    assert.equal(await page.evaluate(() => window.__sawLoading), false);
    const accounts = await (await fetch(`http://${app.env.MAIL_MCP_GUI_HTTP_ADDR}/health`)).json();
    assert.equal(accounts.ok, true);
    await screenshots(page, 'connected');
  });
});

describe('legacy accounts and a sign-out from outside', () => {
  test('legacy accounts offered by the daemon are imported and the gate reloads', { timeout: 120_000 }, async () => {
    const sandbox = await makeSandbox();
    let app;
    try {
      await signIn(identity, sandbox.home);
      await mkdir(path.dirname(sandbox.dbPath), { recursive: true });
      const owner = { accounts: [], legacy: [{ email: 'old.mail@kakao.com', provider: 'kakao' }, { email: 'work@company.example', provider: '' }] };
      await writeFile(sandbox.dbPath, JSON.stringify({ version: 1, owners: { 'sandbox-user-1': owner } }));
      ({ app } = await launch(sandbox));
      const page = app.page;
      const panel = page.getByRole('region', { name: '이전 메일 계정 복구' });
      await panel.waitFor({ timeout: 60_000 });
      assert.ok(await panel.getByRole('heading', { name: '기존 로컬 메일 계정을 발견했습니다' }).isVisible());
      const importButton = panel.getByRole('button', { name: '선택 계정 가져오기' });
      assert.equal(await importButton.isDisabled(), true);
      await panel.getByRole('checkbox', { name: 'old.mail@kakao.com (kakao)' }).check();
      assert.equal(await panel.getByRole('checkbox', { name: 'work@company.example', exact: true }).isChecked(), false);
      await screenshots(page, 'legacy-import');
      const before = invoked(app).filter((c) => c === 'pavo_identity').length;
      await importButton.click();
      // The gate reloads into the mail screen of the imported account. The panel goes only for the
      // moment of the reload (it is mounted again for the account not chosen): wait for what stays.
      await page.getByText('메일 계정을 연결해 보세요').waitFor({ state: 'detached', timeout: 60_000 });
      await panel.getByRole('checkbox', { name: 'old.mail@kakao.com (kakao)' }).waitFor({ state: 'detached', timeout: 60_000 });
      // The reload asked who is signed in again (twice: start-up and its re-check).
      assert.ok(invoked(app).filter((c) => c === 'pavo_identity').length >= before + 2);
      const db = JSON.parse(await readFile(sandbox.dbPath, 'utf8'));
      assert.deepEqual(
        db.owners['sandbox-user-1'].accounts.map((a) => a.email),
        ['old.mail@kakao.com'],
      );
    } finally {
      await finish(app, sandbox);
    }
  });

  test('removing the session file from outside: the sign-in page at the next focus, and within 15 s', { timeout: 120_000 }, async () => {
    const sandbox = await makeSandbox();
    let app;
    try {
      const sessionFile = await signIn(identity, sandbox.home);
      ({ app } = await launch(sandbox));
      const page = app.page;
      await page.getByText('메일 계정을 연결해 보세요').waitFor({ timeout: 60_000 });
      await rm(sessionFile);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.getByRole('button', { name: SIGN_IN }).waitFor({ timeout: 5_000 });

      // Signed in again by another program: picked up at the next focus.
      await signIn(identity, sandbox.home);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.getByText('메일 계정을 연결해 보세요').waitFor({ timeout: 10_000 });

      await rm(sessionFile);
      const started = Date.now();
      await page.getByRole('button', { name: SIGN_IN }).waitFor({ timeout: 20_000 });
      assert.ok(Date.now() - started <= 16_000, `took ${Date.now() - started} ms`);
    } finally {
      await finish(app, sandbox);
    }
  });
});
