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
        const imported = await page.$eval('main', (m) => m.innerText);
        check(imported.includes('Imported 2 products, skipped 1 rows.'), `import: ${imported}`);

        await page.goto(`${base}/admin/products?q=boss`);
        const found = await page.$eval(`input[aria-label="Name of ${barcode}"]`, (i) => i.value);
        check(found === productName, `search shows the name as it is: ${found}`);
        await page.screenshot({ path: path.join(artifacts, 'admin-products.png'), fullPage: true });
        check(problems.length === 0, `browser errors: ${problems.join(' | ')}`);

        // Logging out ends the session.
        await Promise.all([page.waitForNavigation(), page.click('.logout button')]);
        check(await page.$('#password') !== null, 'logged out');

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
