// Drives Debian's chromium headless through a sign-in at the test provider,
// as a person in a browser does: opens --url, signs in with the provider's
// development login as --user (screenshot of the sign-in page to
// --screenshot), consents, and follows the provider's redirect back.
//
// With --intercept PREFIX, --complete URL and --append QUERY, the browser's
// navigation to an address beginning with PREFIX (the redirect URI) that
// carries a code is taken over, as the Platform SSO extension takes it over,
// and answered with a redirect to URL with the callback's query and QUERY
// (the device's parameters): the browser follows it with its own cookies.
// Prints {"status": <status of the last navigation>, "url": <its address>}.
//
// Waits are generous (a busy machine runs the tests).
//
// With --cacert FILE, the key of the certificate in FILE is trusted for TLS
// (a test server's own certificate), and no other untrusted one.
//
// Only loopback addresses are reached: every other name fails to resolve.
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, arg, i, all) =>
  arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs, []));
const trusted = args.cacert
  ? [`--ignore-certificate-errors-spki-list=${createHash('sha256').update(new X509Certificate(readFileSync(args.cacert))
    .publicKey.export({ type: 'spki', format: 'der' })).digest('base64')}`]
  : [];
const profile = mkdtempSync(path.join(tmpdir(), 'lanyard-chromium-'));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  userDataDir: profile,
  timeout: 120000,
  protocolTimeout: 120000,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1', ...trusted],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(90000);
  if (args.intercept) {
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      const url = request.url();
      if (request.isNavigationRequest() && url.startsWith(args.intercept) && url.includes('code=')) {
        const query = new URL(url).search.slice(1);
        request.respond({ status: 302, headers: { location: `${args.complete}?${query}&${args.append}` } });
      } else {
        request.continue();
      }
    });
  }
  let last = await page.goto(args.url, { waitUntil: 'load' });
  await page.waitForSelector('input[name="login"]');
  await page.type('input[name="login"]', args.user ?? 'alice');
  await page.type('input[name="password"]', 'any password');
  if (args.screenshot) await page.screenshot({ path: args.screenshot, fullPage: true });
  [last] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type="submit"]')]);
  // The consent page, when the provider asks.
  if (await page.$('button[type="submit"]') && page.url().includes('/interaction/')) {
    [last] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type="submit"]')]);
  }
  console.log(JSON.stringify({ status: last ? last.status() : 0, url: page.url() }));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
