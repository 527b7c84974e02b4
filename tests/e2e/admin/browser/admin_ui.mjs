// Drives the admin interface in Debian's chromium: sign-in, the Overview with a connected
// client, a ban with a reason after the confirmation, the ban on the Moderation and Audit tabs,
// and a wrong token. Arguments: the interface's URL, the admin token, the client's public key.
// Exits 0 when every step saw what it expected; otherwise prints the failing step and exits 1.
import { chromium } from 'playwright-core';

const [url, token, pubkey] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let step = 'start';
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);

  step = 'a wrong token is refused';
  await page.goto(url);
  await page.getByLabel('Admin token').fill(token + '-wrong');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('Invalid token').waitFor();

  step = 'sign in';
  await page.getByLabel('Admin token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();

  step = 'the Overview lists the connected client';
  const row = page.locator('tr', { hasText: pubkey });
  await row.waitFor();
  const stored = await page.evaluate(() => localStorage.getItem('relay_admin_token'));
  if (stored !== token) throw new Error('token not kept in local storage');

  step = 'ban the client with a reason';
  page.once('dialog', (d) => d.accept('spam from e2e'));
  await row.getByRole('button', { name: 'Ban' }).click();
  await row.waitFor({ state: 'detached' });

  step = 'the ban is on the Moderation tab';
  await page.getByRole('button', { name: 'Moderation' }).click();
  await page.locator('tr', { hasText: pubkey }).filter({ hasText: 'spam from e2e' }).waitFor();

  step = 'the ban is in the Audit tab';
  await page.getByRole('button', { name: 'Audit' }).click();
  await page.locator('tr', { hasText: pubkey }).filter({ hasText: 'ban' }).waitFor();
  console.log('ok');
} catch (err) {
  console.log(`failed at "${step}": ${err.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
