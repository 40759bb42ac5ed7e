// The viewer end to end: the app page of one service views a PC of the
// same network through both services, to a screen agent that shows a
// made-up picture (testing/screenagent) and prints the input it is given.
// The viewing PC runs on loopback (userspace network); the shown PC runs in
// a network namespace of the test's own with a real TUN device, linked to
// this one by a veth pair on which the test relay and control server
// listen. (A userspace viewer listener cannot tell who connects: its
// connections are socket pairs without the viewer's address.) Run on its
// own, as root: its file name keeps it out of the page tests' folder run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, SHOTS, theBrowser, until, eventually, shot, start, stopStarted, run, freePort, get } from './harness.mjs';

const ZARKEL = join(BIN, 'cmd/zarkel/zarkel');
const W = 320, H = 200;

// The agent's picture as RGBA: at (x, y) red x ^ y, green 5y, blue 3x + y,
// and after a paint the orange rectangle at (100, 60) of 50 x 30.
function picture(painted) {
  const b = Buffer.alloc(W * H * 4);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const orange = painted && x >= 100 && x < 150 && y >= 60 && y < 90;
      b.set(orange ? [255, 128, 0, 255] : [(x ^ y) & 255, (5 * y) & 255, (3 * x + y) & 255, 255], (y * W + x) * 4);
    }
  }
  return b;
}

function exec(argv, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(argv[0], argv.slice(1), { env: { ...process.env, ...env } }, (err, stdout, stderr) =>
      err ? reject(new Error(argv.join(' ') + ': ' + stderr)) : resolve(stdout));
  });
}
const ENV = { ZARKEL_STUN_SERVERS: '', ZARKEL_IP_ECHO: '', ZARKEL_AV_MIRROR: '' };

test('viewing another PC through both services', async t => {
  const dir = mkdtempSync(join(tmpdir(), 'zarkel-view-'));
  // The services write their state as they stop: they go first.
  t.after(async () => {
    await stopStarted(t);
    rmSync(dir, { recursive: true, force: true });
  });

  // The shown PC's namespace: 10.219.N.2 there, 10.219.N.1 here.
  const ns = 'zkv' + process.pid, n = process.pid % 250, here = `10.219.${n}.1`;
  const inNS = argv => ['ip', 'netns', 'exec', ns, ...argv];
  await exec(['ip', 'netns', 'add', ns]);
  t.after(async () => {
    await exec(['ip', 'netns', 'del', ns]).catch(() => {});
    rmSync('/etc/netns/' + ns, { recursive: true, force: true });
  });
  // `ip netns exec` shows this file as /etc/resolv.conf, so the service's
  // DNS settings stay inside the namespace.
  mkdirSync('/etc/netns/' + ns, { recursive: true });
  writeFileSync(`/etc/netns/${ns}/resolv.conf`, '# zarkel viewer test\n');
  for (const argv of [
    ['link', 'add', ns + 'h', 'type', 'veth', 'peer', 'name', ns + 'b', 'netns', ns],
    ['addr', 'add', here + '/30', 'dev', ns + 'h'], ['link', 'set', ns + 'h', 'up'],
    ['-n', ns, 'addr', 'add', `10.219.${n}.2/30`, 'dev', ns + 'b'], ['-n', ns, 'link', 'set', ns + 'b', 'up'],
    ['-n', ns, 'link', 'set', 'lo', 'up'],
  ]) await exec(['ip', ...argv]);

  const [relay] = await run(t, [join(BIN, 'testing/relayserver/relay-server'), '--listen', here + ':0'], {},
    /\d+\.\d+\.\d+\.\d+:\d+/);
  const [control] = await run(t, [join(BIN, 'testing/fakecontrol/fake-control'), '--listen', here + ':0',
    '--relay', relay, '--poll-seconds', '1', '--account', 'ann@example.com:s3cret'], {}, /http:\/\/[\d.]+:\d+/);
  const viewing = '127.0.0.1:' + (await freePort()), shownAPI = '127.0.0.1:41821';
  const services = {
    'viewer-pc': { api: viewing, argv: a => a, daemon: ['--userspace'] },
    'shown-pc': { api: shownAPI, argv: inNS, daemon: [] },
  };
  for (const [name, svc] of Object.entries(services)) {
    const daemon = start(t, svc.argv([ZARKEL, 'daemon', ...svc.daemon, '--state-dir', join(dir, name),
      '--local-api', svc.api]), { ...ENV, ZARKEL_STATE_DIR: join(dir, 'default') });
    // The services' logs stay beside the screenshots, for a failed run.
    t.after(() => writeFileSync(join(SHOTS, 'viewer-service-' + name + '.log'), daemon.output()));
    await daemon.ready(/idle: no identity yet/);
    await exec(svc.argv([ZARKEL, 'login', '--server', control, '--email', 'ann@example.com', '--password', 's3cret',
      '--name', name, '--local-api', svc.api]), ENV);
  }
  await exec(inNS([ZARKEL, 'remote', '--local-api', shownAPI, 'on']), ENV);
  const pin = (await exec(inNS([ZARKEL, 'remote', '--local-api', shownAPI, 'pin']), ENV)).trim();
  assert.match(pin, /^\d{6}$/);
  const agent = start(t, inNS([join(BIN, 'testing/screenagent/screen-agent'), '--local-api', shownAPI,
    '--width', String(W), '--height', String(H)]));
  await agent.ready(/^registered \d+$/m);
  // The agent's lines of one kind, without the kind.
  const lines = kind => agent.output().split('\n').filter(l => l.startsWith(kind + ' ')).map(l => l.slice(kind.length + 1));

  // The viewing PC's page: the other PC's detail, its PIN, its screen.
  await eventually(async () => {
    const st = JSON.parse((await get(viewing, '/status')).body);
    return (st.peers || []).some(p => p.name === 'shown-pc' && p.remote && p.online);
  }, 'the viewing PC to see the other with remote control on', 30000);
  const ctx = await theBrowser().newContext({ viewport: { width: 960, height: 640 } });
  t.after(() => ctx.close());
  const tab = await ctx.newPage();
  const errors = [];
  tab.on('pageerror', e => errors.push(String(e)));
  // A wait that fails leaves a screenshot of what the page showed.
  const seen = async e => { await shot({ page: tab }, 'viewer-service-failed'); throw e; };
  await tab.goto('http://' + viewing + '/');
  await tab.click('#list .row:has-text("shown-pc")', { timeout: 30000 });
  await tab.click('#detail button:has-text("Remote Desktop")', { timeout: 30000 });
  await until(tab, () => document.getElementById('rdSt').textContent === 'Waiting for the PIN', undefined, 30000)
    .catch(seen);
  assert.match(await tab.innerText('#rdMsg'), /^Type the PIN of shown-pc/);
  await tab.fill('.rdpin', pin.slice(0, 3) + ' ' + pin.slice(3));
  await tab.press('.rdpin', 'Enter');
  await until(tab, () => document.getElementById('rdSt').textContent === 'Connected', undefined, 30000).catch(seen);
  assert.equal(await tab.innerText('#rdSize'), W + ' × ' + H);
  await eventually(() => lines('banner').length, 'the viewing notice on the shown PC');
  assert.deepEqual(lines('banner'), ['viewer-pc is viewing this screen — click to stop']);

  // The differ's first frame is the whole picture; a change later comes
  // as the changed tiles alone, drawn over the rest.
  const sameAs = () => until(tab, () => {
    const got = document.getElementById('rdPic').getContext('2d').getImageData(0, 0, window.wantW, window.wantH).data;
    const want = window.want;
    return got.length === want.length && got.every((v, i) => v === want[i]);
  }, undefined, 10000).catch(seen);
  const expect = b => tab.evaluate(([s, w, h]) => {
    window.want = Uint8Array.from(atob(s), c => c.charCodeAt(0));
    window.wantW = w;
    window.wantH = h;
  }, [b.toString('base64'), W, H]);
  assert.deepEqual(await tab.evaluate(() => [document.getElementById('rdPic').width, document.getElementById('rdPic').height]), [W, H]);
  await expect(picture(false));
  await sameAs();
  await shot({ page: tab }, 'viewer-service');
  agent.child.kill('SIGUSR1');
  await agent.ready(/^painted$/m);
  await expect(picture(true));
  await sameAs();
  await shot({ page: tab }, 'viewer-service-painted');

  // Input from the page reaches the shown PC's input: a click at the
  // picture's middle, a wheel step down, a key.
  const box = await tab.locator('#rdPic').boundingBox();
  await tab.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await tab.mouse.wheel(0, 100);
  await tab.keyboard.press('KeyA');
  await eventually(() => lines('key').length === 2, 'the key down and up');
  const mice = lines('mouse').map(m => m.split(' ').map(Number));
  const press = mice.findIndex(m => m[2] === 1);
  assert.ok(press >= 0, 'a press in ' + JSON.stringify(mice));
  const [x, y] = mice[press];
  assert.ok(Math.abs(x - W / 2) <= 1 && Math.abs(y - H / 2) <= 1, 'pressed at ' + x + ',' + y);
  assert.deepEqual(mice[press + 1], [x, y, 0, 0, 0, W, H], 'the release');
  assert.deepEqual(mice.slice(press + 2).filter(m => m[3] !== 0), [[x, y, 0, -120, 0, W, H]], 'the wheel');
  assert.ok(mice.every(m => m[5] === W && m[6] === H));
  assert.deepEqual(lines('key'), ['KeyA 1', 'KeyA 0']);

  // Disconnecting (from the bar, which the top edge brings down over the
  // full-screen picture) ends the session on the shown PC too.
  await tab.mouse.move(480, 1);
  await tab.click('#rdEnd');
  await eventually(() => lines('banner').includes('off'), 'the viewing notice removed', 10000);
  assert.equal(await tab.isHidden('#rd'), true);
  assert.deepEqual(errors, []);
});
