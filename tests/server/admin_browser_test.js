// The admin page in a real browser: Debian's chromium, headless, driven by
// puppeteer-core. Starts wedgecast-productdb on a free loopback port with a
// temporary database and an account, makes a barcode unknown with a lookup by
// wedgecast's own client, logs in through the form, names the barcode,
// imports a CSV file, and checks that the client's lookup now gets the name.
// Keeps screenshots in the artifacts folder.
//   node admin_browser_test.js PRODUCTDB LOOKUP_TOOL NPM_DIR ARTIFACT_DIR
// Exits 77 (skipped) only when chromium cannot start at all.
'use strict';
const { spawn, spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');

const [productdb, lookupTool, npmDir, artifacts] = process.argv.slice(2);
const chromium = '/usr/bin/chromium';
const barcode = '4006381333931';
const productName = 'Stabilo <b>Boss</b> & "Co" – Gelb';
const password = 'correct horse & battery';
const SKIP = 77;

function fail(message) {
    console.error(`FAIL: ${message}`);
    process.exitCode = 1;
    throw new Error(message);
}

function check(condition, message) {
    if (!condition) {
        fail(message);
    }
}

function lookUp(server) {
    return execFileSync(lookupTool, [server, barcode], { encoding: 'utf8', timeout: 40000 })
        .replace(/\n$/, '');
}

function startServer(database) {
    return new Promise((resolve, reject) => {
        const child = spawn(productdb, ['--database', database, '--listen', '127.0.0.1:0'], {
            stdio: ['ignore', 'pipe', 'inherit'],
        });
        child.on('error', reject);
        readline.createInterface({ input: child.stdout }).once('line', (line) => {
            const m = /on http:\/\/127\.0\.0\.1:(\d+)$/.exec(line.trim());
            m ? resolve({ child, port: Number(m[1]) }) : reject(new Error(`first line: ${line}`));
        });
    });
}

// GET `target` from the server with `cookie`; resolves to { status, headers, body }.
function get(host, target, cookie) {
    return new Promise((resolve, reject) => {
        const [hostname, port] = host.split(':');
        http.get({ hostname, port, path: target, headers: cookie ? { Cookie: cookie } : {} },
            (res) => {
                let body = '';
                res.setEncoding('utf8');
                res.on('data', (chunk) => { body += chunk; });
                res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
            }).on('error', reject);
    });
}

async function main() {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'wedgecast-admin-'));
    let server = null;
    let browser = null;
    try {
        const database = path.join(tmp, 'products.sqlite');
        const added = spawnSync(productdb, ['--database', database, 'user', 'add', 'anne'], {
            input: `${password}\n`,
            encoding: 'utf8',
        });
        check(added.status === 0, `user add: ${added.stdout}${added.stderr}`);
        server = await startServer(database);
        const host = `127.0.0.1:${server.port}`;
        const base = `http://${host}`;
        check(lookUp(host) === '', 'the barcode is unknown at first');
        const madeUp = '999000111';
        check((await get(host, `/?${madeUp}`)).status === 200, 'a made-up barcode looked up');

        if (!fs.existsSync(chromium)) {
            console.log(`SKIP: ${chromium} is missing (Debian package chromium)`);
            return SKIP;
        }
        const module = path.resolve(npmDir, 'node_modules', 'puppeteer-core');
        check(fs.existsSync(module), `${module} is missing: tests/tools/install-puppeteer-core ` +
            'installs it with npm (scripts/test installs the Debian packages nodejs and npm)');
        const puppeteer = require(module);
        try {
            browser = await puppeteer.launch({
                executablePath: chromium,
                headless: true,
                userDataDir: path.join(tmp, 'profile'),
                args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
                    '--no-first-run', '--disable-background-networking',
                    '--disable-component-update', '--disable-sync'],
            });
        } catch (error) {
            console.log(`SKIP: chromium cannot start: ${error.message.split('\n')[0]}`);
            return SKIP;
        }
        const page = await browser.newPage();
        await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1, isMobile: true });
        const problems = [];
        page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
        page.on('pageerror', (e) => problems.push(e.message));

        let response = await page.goto(`${base}/admin/`);
        check(response.status() === 200, `login page status ${response.status()}`);
        check(/default-src 'none'/.test(response.headers()['content-security-policy'] || ''),
            'the page has its content security policy');
        await page.type('#user', 'anne');
        await page.type('#password', password);
        await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
        const cookies = await page.cookies();
        const session = cookies.find((c) => c.name === 'wedgecast_admin');
        check(session && session.httpOnly && session.sameSite === 'Strict' &&
            session.path === '/admin/', `session cookie ${JSON.stringify(session)}`);
        const listed = await page.$eval('main', (m) => m.innerText);
        check(listed.includes(barcode) && listed.includes('1 lookup,'),
            `the unknown barcode is listed: ${listed}`);
        await page.screenshot({ path: path.join(artifacts, 'admin-unknown-barcodes.png'), fullPage: true });

        // A made-up barcode dismissed.
        check(listed.includes(madeUp), `the made-up barcode is listed: ${listed}`);
        await Promise.all([page.waitForNavigation(),
            page.click(`button[aria-label="Dismiss ${madeUp}"]`)]);
        const dismissed = await page.$eval('main', (m) => m.innerText);
        check(dismissed.includes(`Dismissed ${madeUp}.`) && dismissed.includes(barcode) &&
            !dismissed.includes(`${madeUp}\n`), `dismissed: ${dismissed}`);

        await page.type(`input[aria-label="Name of ${barcode}"]`, productName);
        await Promise.all([page.waitForNavigation(),
            page.click(`input[aria-label="Name of ${barcode}"] + button`)]);
        const after = await page.$eval('main', (m) => m.innerText);
        check(after.includes(`Saved ${barcode}`) && after.includes('No unknown barcodes'),
            `named: ${after}`);

        // A CSV file through the form's multipart upload.
        const csv = path.join(tmp, 'products.csv');
        fs.writeFileSync(csv, 'barcode,name\n111,Tea\n222,"Milk, 1 l"\n333,\n');
        await page.goto(`${base}/admin/import`);
        const input = await page.$('input[type=file]');
        await input.uploadFile(csv);
        await Promise.all([page.waitForNavigation(), page.click('main button[type=submit]')]);
        // The import runs after the reply: until it ends, the page shows its
        // progress and reloads itself.
        let imported = await page.$eval('main', (m) => m.innerText);
        for (let reloads = 0; reloads < 15 && imported.includes('Importing'); ++reloads) {
            await page.waitForNavigation({ timeout: 10000 });
            imported = await page.$eval('main', (m) => m.innerText);
        }
        check(imported.includes('Imported 2 products, skipped 1 rows.'), `import: ${imported}`);

        await page.goto(`${base}/admin/products?q=boss`);
        const found = await page.$eval(`input[aria-label="Name of ${barcode}"]`, (i) => i.value);
        check(found === productName, `search shows the name as it is: ${found}`);
        await page.screenshot({ path: path.join(artifacts, 'admin-products.png'), fullPage: true });
        const meta = await page.$eval('.item .meta', (m) => m.innerText);
        check(/^changed \d{4}-\d\d-\d\d \d\d:\d\d UTC$/.test(meta), `last change shown: ${meta}`);

        // Delete asks first, on a page of its own.
        await page.goto(`${base}/admin/products`);
        check((await page.$eval('main', (m) => m.innerText)).includes('3 products'), 'three products');
        await Promise.all([page.waitForNavigation(), page.click('button[aria-label="Delete 111"]')]);
        const asked = await page.$eval('main', (m) => m.innerText);
        check(asked.includes('Delete this product?') && asked.includes('111, \u201CTea\u201D'),
            `asked: ${asked}`);
        await page.screenshot({ path: path.join(artifacts, 'admin-delete.png'), fullPage: true });
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        check(wide <= 390, `the question fits a phone's width: ${wide} px`);
        await Promise.all([page.waitForNavigation(), page.click('main button.danger')]);
        const deleted = await page.$eval('main', (m) => m.innerText);
        check(deleted.includes('Deleted 111.') && deleted.includes('2 products'),
            `deleted: ${deleted}`);

        // Ticked ones deleted together, after the same question.
        await page.click('input[aria-label="Select 222"]');
        await Promise.all([page.waitForNavigation(), page.click('#bulk button')]);
        const askedMany = await page.$eval('main', (m) => m.innerText);
        check(askedMany.includes('222, \u201CMilk, 1 l\u201D'), `bulk asked: ${askedMany}`);
        await Promise.all([page.waitForNavigation(), page.click('main a[href^="/admin/products"]')]);
        check((await page.$eval('main', (m) => m.innerText)).includes('2 products'), 'kept');

        // Export through the page's link, with the session's cookie.
        const href = await page.$eval('a[download]', (a) => a.getAttribute('href'));
        const exported = await get(host, href, `wedgecast_admin=${session.value}`);
        check(exported.status === 200 && /^text\/csv/.test(exported.headers['content-type']) &&
            exported.body.includes('222,"Milk, 1 l"\n') && !exported.body.includes('\n111,'),
        `export: ${exported.status} ${exported.body}`);
        // Sorted by name through the page's link; the order stays on the next search.
        await Promise.all([page.waitForNavigation(), page.click('p.sort a[href*="sort=name"]')]);
        const sorted = await page.$$eval('.item .code', (codes) => codes.map((c) => c.innerText));
        check(JSON.stringify(sorted) === JSON.stringify(['222', barcode]), `by name: ${sorted}`);
        check(await page.$eval('p.sort strong', (s) => s.innerText) === 'name', 'sorted by name');
        check(await page.$eval('input[name=sort]', (i) => i.value) === 'name', 'order kept');
        check(problems.length === 0, `browser errors: ${problems.join(' | ')}`);

        // A new password for the signed-in user, from the link of the user's name.
        await Promise.all([page.waitForNavigation(), page.click('.logout a')]);
        await page.type('#current', password);
        await page.type('#new', 'a new pass phrase');
        await page.type('#again', 'a new pass phrase');
        await Promise.all([page.waitForNavigation(), page.click('main button[type=submit]')]);
        const account = await page.$eval('main', (m) => m.innerText);
        check(account.includes('Your password is changed.'), `password: ${account}`);
        await page.screenshot({ path: path.join(artifacts, 'admin-account.png'), fullPage: true });

        // Logging out ends the session; the new password logs in.
        await Promise.all([page.waitForNavigation(), page.click('.logout button')]);
        check(await page.$('#password') !== null, 'logged out');
        await page.type('#user', 'anne');
        await page.type('#password', 'a new pass phrase');
        await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
        check(await page.$('.logout') !== null, 'logged in with the new password');

        const looked = lookUp(host);
        check(looked === productName, `wedgecast's lookup gets ${JSON.stringify(looked)}`);
        console.log('PASS: named in the browser, found by wedgecast');
        return 0;
    } finally {
        if (browser) {
            await browser.close();
        }
        if (server) {
            server.child.kill('SIGTERM');
        }
        fs.rmSync(tmp, { recursive: true, force: true });
    }
}

fs.mkdirSync(artifacts, { recursive: true });
main().then((status) => process.exit(status), (error) => {
    console.error(error.stack || String(error));
    process.exit(1);
});
