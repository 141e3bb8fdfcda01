// What a hostile page on the machine can do to the service's listeners, one step at a time, with
// an echo on a known session measured beside it: the service must keep answering, and every step
// is bounded in time.
//
//   node hostile.mjs <step>      (environment: QM_ECHO_JSON, QM_PID, QM_PORTS)
//
// Steps:
//   storm    1000 connection attempts at once, spread over the six listeners
//   uploads  36 parallel uploads of just under 64 MiB to 127.0.0.1, and 12 more to [::1]
//   trickles 8 bodies that declare 64 MiB (the last a little less) and then trickle at 1 KiB/s,
//            enough to take the whole body budget if it were charged what they declare; meanwhile
//            a request with a 100 KiB field must be answered
//   slow     request headers at one byte a second, bodies that stop halfway or come at a byte
//            every 5 s, handshakes that never begin: the service must close them all after its
//            bounds
//   cuts     connections cut in the TLS handshake, in the headers and in the body, and random
//            bytes in place of a ClientHello
//   calls    8 pages that open a session each and call the component until the service goes;
//            prints "session <id>" for each session opened
//   lists    a page stores values under domain lists written as regular expressions and reads
//            them back, stores a value over the store's limit and sends a "SessionId" of 40 MiB
//            flagged encrypted; an echo page on another listener beside it
//   secret   a component call with a "strCert" of 20 MiB flagged encrypted, and another page's
//            echoes meanwhile: each answered within 2 s
//   busy     a component call of 40 s, and pages on its listener and on others whose complete
//            requests come meanwhile: all wait for it and are answered, none is cut
//   flood    1000 connections held, then 500 more on one listener: pages that connect anew are
//            answered within 2 s
//   opens    3,000 opening echoes in a row from one page, each a new session on a new copy of
//            the adapter: every one answered, resident memory back near where it was
//   churn    8 pages with 5 sessions each, opening, echoing and releasing them for 20 s: well over
//            the process's 1,088 TLS indexes in copies loaded, and the service still answers
//
// QM_ECHO_JSON is the JSON of an echo that opens a session; QM_PID the Linux process id of the
// service, whose resident memory is sampled; QM_PORTS the three ports (default the service's);
// QM_LISTENERS, when set, the listeners to use instead of both loopback addresses of each port;
// QM_LOG the service's log file (busy waits there for the call to reach the component).
// Prints "ok <name>" or "not ok <name>: <detail>" per check and "# <figure>" lines; exits 1 when
// a check failed.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const ports = (process.env.QM_PORTS || '56362 56382 56402').split(' ').map(Number);
const echoJson = process.env.QM_ECHO_JSON;
const servicePid = process.env.QM_PID;
// QM_LISTENERS ("127.0.0.1:56462 ...") narrows the steps to some listeners (the benchmark points
// the storm at one listener of the service and at the bare server).
const listeners = process.env.QM_LISTENERS
    ? process.env.QM_LISTENERS.split(' ').map((text) => {
        const at = text.lastIndexOf(':');
        return { host: text.slice(0, at), port: Number(text.slice(at + 1)) };
    })
    : ports.flatMap((port) => [
        { host: '127.0.0.1', port },
        { host: '::1', port },
    ]);
const origin = 'http://localhost:8080';

let failures = 0;
function report(name, ok, detail = '') {
    if (ok) {
        console.log(`ok ${name}`);
    } else {
        failures++;
        console.log(`not ok ${name}: ${detail}`);
    }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function parameter(json) {
    const b64 = Buffer.from(json).toString('base64');
    return 'Parameter=' + b64.replace(/\+/g, '%2B').replace(/\//g, '%2F').replace(/=/g, '%3D');
}

function requestHead(listener, length, extra = '') {
    return (
        `POST / HTTP/1.1\r\nHost: localhost:${listener.port}\r\nOrigin: ${origin}\r\n` +
        `Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ${length}\r\n${extra}\r\n`
    );
}

function connectTls(listener, timeoutMs = 20000) {
    return tls.connect({
        host: listener.host,
        port: listener.port,
        servername: 'localhost',
        rejectUnauthorized: false,
        timeout: timeoutMs,
    });
}

// Resident memory of the service in KiB (0 when it cannot be read).
function residentKiB() {
    try {
        const status = fs.readFileSync(`/proc/${servicePid}/status`, 'utf8');
        const match = /VmRSS:\s+(\d+)/.exec(status);
        return match ? Number(match[1]) : 0;
    } catch {
        return 0;
    }
}

// A keep-alive connection that posts requests one after another and reads each reply.
class Page {
    constructor(listener) {
        this.listener = listener;
    }

    open() {
        return new Promise((resolve, reject) => {
            this.socket = connectTls(this.listener);
            this.buffer = Buffer.alloc(0);
            this.waiting = null;
            this.socket.once('secureConnect', () => resolve());
            this.socket.once('error', reject);
            this.socket.on('data', (data) => {
                this.buffer = Buffer.concat([this.buffer, data]);
                this.take();
            });
            this.socket.on('close', () => {
                this.closed = true;
                if (this.waiting) {
                    this.waiting.reject(new Error('closed'));
                    this.waiting = null;
                }
            });
            this.socket.on('error', () => {});
        });
    }

    take() {
        if (!this.waiting) {
            return;
        }
        const end = this.buffer.indexOf('\r\n\r\n');
        if (end < 0) {
            return;
        }
        const head = this.buffer.subarray(0, end).toString();
        const match = /content-length:\s*(\d+)/i.exec(head);
        const length = match ? Number(match[1]) : 0;
        if (this.buffer.length < end + 4 + length) {
            return;
        }
        const body = this.buffer.subarray(end + 4, end + 4 + length).toString();
        this.buffer = this.buffer.subarray(end + 4 + length);
        const waiting = this.waiting;
        this.waiting = null;
        waiting.resolve({ status: Number(head.split(' ')[1]), body });
    }

    // The decoded reply values, or a rejection after timeoutMs or when the connection closes.
    // onSent, when given, is called once the whole request has been handed to the system.
    post(json, timeoutMs = 5000, onSent = undefined) {
        if (this.closed) {
            return Promise.reject(new Error('closed'));
        }
        const body = parameter(json);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.waiting = null;
                reject(new Error('timeout'));
            }, timeoutMs);
            this.waiting = {
                resolve: (reply) => {
                    clearTimeout(timer);
                    const values = {};
                    for (const [, key, value] of reply.body.matchAll(/"([^"]+)": "([^"]*)"/g)) {
                        values[key] = Buffer.from(value, 'base64').toString();
                    }
                    resolve(values);
                },
                reject: (error) => {
                    clearTimeout(timer);
                    reject(error);
                },
            };
            this.socket.write(requestHead(this.listener, body.length, 'Connection: keep-alive\r\n') + body,
                onSent);
        });
    }

    close() {
        this.socket?.destroy();
    }
}

// A page that opens a session and then echoes on it until stopped: answered, missed (no answer
// within 5 s), the rate and the slowest answer in milliseconds.
class Echoer {
    async start(listener = listeners[0]) {
        this.listener = listener;
        this.answered = 0;
        this.missed = 0;
        this.slowestMs = 0;
        this.running = true;
        this.page = await this.reopen();
        const opened = await this.page.post(echoJson);
        this.sessionId = opened.SessionID;
        this.loop = this.run();
        this.began = Date.now();
    }

    async reopen() {
        const page = new Page(this.listener);
        await page.open();
        return page;
    }

    async run() {
        const known = JSON.stringify({ FunctionName: 'QuillmarkEcho', SessionId: this.sessionId });
        while (this.running) {
            try {
                if (this.page.closed) {
                    this.page = await this.reopen();
                }
                const sent = Date.now();
                const reply = await this.page.post(known);
                if (reply.result === '0') {
                    this.answered++;
                    this.slowestMs = Math.max(this.slowestMs, Date.now() - sent);
                } else {
                    this.missed++;
                }
            } catch {
                this.missed++;
                this.page.close();
                await sleep(50);
            }
        }
    }

    async stop() {
        this.running = false;
        await this.loop;
        this.page.close();
        const seconds = (Date.now() - this.began) / 1000;
        return {
            answered: this.answered,
            missed: this.missed,
            rate: this.answered / seconds,
            slowestMs: this.slowestMs,
        };
    }
}

// The echo page on a thread of its own: a step's sockets (uploads encrypting gigabytes, a thousand
// handshakes) would otherwise hold its replies up in this thread's loop, and its figures would
// measure this script instead of the service. stop() resolves to the Echoer's figures.
async function startEchoPage(listener = listeners[0]) {
    const worker = new Worker(new URL(import.meta.url), { workerData: listener });
    const nextMessage = () =>
        new Promise((resolve, reject) => {
            worker.once('message', resolve);
            worker.once('error', reject);
        });
    await nextMessage();
    return {
        stop() {
            const figures = nextMessage();
            worker.postMessage('stop');
            return figures;
        },
    };
}

// One echo on a new connection: true when it was answered.
async function echoAnswers(listener = listeners[0]) {
    const page = new Page(listener);
    try {
        await page.open();
        const reply = await page.post(echoJson, 10000);
        return reply.result === '0';
    } catch {
        return false;
    } finally {
        page.close();
    }
}

// Samples the resident memory every 100 ms until stopped; the peak in KiB.
function sampleMemory() {
    let peak = residentKiB();
    const timer = setInterval(() => {
        peak = Math.max(peak, residentKiB());
    }, 100);
    return () => {
        clearInterval(timer);
        return Math.max(peak, residentKiB());
    };
}

// Waits until the socket closes; true when it closed within limitMs.
function closedWithin(socket, limitMs) {
    return new Promise((resolve) => {
        if (socket.destroyed) {
            resolve(true);
            return;
        }
        const timer = setTimeout(() => resolve(false), limitMs);
        // A paused stream would never read the end of the connection.
        socket.resume();
        socket.once('close', () => {
            clearTimeout(timer);
            resolve(true);
        });
    });
}

// ---- Steps ---------------------------------------------------------------------------------

async function storm() {
    const echoer = await startEchoPage();
    const outcomes = { handshake: 0, closed: 0, refused: 0, timeout: 0 };
    const began = Date.now();
    const attempts = [];
    // Every connection that got through is held until all attempts have settled, so that the
    // service holds them all at once (the flood step goes past its connection limit).
    const held = [];
    for (let i = 0; i < 1000; i++) {
        const listener = listeners[i % listeners.length];
        attempts.push(
            new Promise((resolve) => {
                const socket = connectTls(listener, 20000);
                let settled = false;
                const settle = (kind) => {
                    if (!settled) {
                        settled = true;
                        outcomes[kind]++;
                        resolve();
                    }
                };
                socket.once('secureConnect', () => {
                    held.push(socket);
                    settle('handshake');
                });
                socket.once('timeout', () => {
                    settle('timeout');
                    socket.destroy();
                });
                socket.once('error', (error) =>
                    settle(error.code === 'ECONNREFUSED' ? 'refused' : 'closed'));
                socket.once('close', () => settle('closed'));
            }),
        );
    }
    await Promise.all(attempts);
    const stormSeconds = (Date.now() - began) / 1000;
    const echo = await echoer.stop();
    for (const socket of held) {
        socket.destroy();
    }
    console.log(`# storm: ${JSON.stringify(outcomes)} in ${stormSeconds.toFixed(1)} s`);
    console.log(
        `# storm: echo ${echo.rate.toFixed(1)} req/s answered during the attempts ` +
            `(${echo.answered} answered, ${echo.missed} missed)`,
    );
    report('storm: every attempt settled, none hung', outcomes.timeout === 0, JSON.stringify(outcomes));
    report('storm: connections were served', outcomes.handshake > 0, JSON.stringify(outcomes));
    report('storm: every attempt was served', outcomes.handshake === attempts.length,
        JSON.stringify(outcomes));
    report('storm: the echo page was answered meanwhile', echo.answered > 0, JSON.stringify(echo));
    report('storm: an echo answers afterwards', await echoAnswers());
}

async function upload(listener, length, chunk) {
    const socket = connectTls(listener, 60000);
    socket.on('error', () => {});
    const opened = await new Promise((resolve) => {
        socket.once('secureConnect', () => resolve(true));
        socket.once('close', () => resolve(false));
    });
    if (!opened) {
        return 'refused';
    }
    let replied = false;
    socket.on('data', () => {
        replied = true;
    });
    let closed = false;
    let wake = null;
    socket.once('close', () => {
        closed = true;
        wake?.();
    });
    const head = requestHead(listener, length);
    if (!socket.write(head)) {
        await new Promise((resolve) => socket.once('drain', resolve));
    }
    let sent = 'Parameter='.length;
    socket.write('Parameter=');
    while (sent < length && !closed) {
        const piece = chunk.subarray(0, Math.min(chunk.length, length - sent));
        sent += piece.length;
        if (!socket.write(piece)) {
            await new Promise((resolve) => {
                wake = resolve;
                socket.once('drain', resolve);
            });
            socket.removeAllListeners('drain');
            wake = null;
        }
    }
    await closedWithin(socket, 30000);
    socket.destroy();
    return replied ? 'replied' : sent < length ? 'cut' : 'no reply';
}

async function uploads() {
    const idle = residentKiB();
    const stopSampling = sampleMemory();
    const echoer = await startEchoPage();
    const length = 64 * 1024 * 1024 - 1024;
    const chunk = Buffer.alloc(1024 * 1024, 'A');
    const jobs = [];
    for (let i = 0; i < 36; i++) {
        jobs.push(upload({ host: '127.0.0.1', port: ports[i % 3] }, length, chunk));
    }
    for (let i = 0; i < 12; i++) {
        jobs.push(upload({ host: '::1', port: ports[i % 3] }, length, chunk));
    }
    const results = await Promise.all(jobs);
    const echo = await echoer.stop();
    const peak = stopSampling();
    // The service frees what the uploads took; give its heap a moment to hand it back.
    let end = residentKiB();
    for (let i = 0; i < 50 && end > 3 * idle; i++) {
        await sleep(100);
        end = residentKiB();
    }
    const counts = {};
    for (const result of results) {
        counts[result] = (counts[result] || 0) + 1;
    }
    console.log(`# uploads: ${JSON.stringify(counts)}`);
    console.log(`# uploads: resident memory idle ${idle} KiB, peak ${peak} KiB, end ${end} KiB`);
    console.log(`# uploads: echo ${JSON.stringify(echo)}`);
    report('uploads: the service lives', residentKiB() > 0);
    report('uploads: memory at the end within 3x the start', end > 0 && end <= 3 * idle,
        `idle ${idle} KiB, end ${end} KiB`);
    report('uploads: the peak stays far below a 32-bit address space', peak < 1024 * 1024,
        `${peak} KiB`);
    report('uploads: every echo meanwhile answered within 5 s', echo.missed === 0,
        JSON.stringify(echo));
    report('uploads: an echo answers afterwards', await echoAnswers());
}

// A body that declares length, sends "Parameter=QUFB" and then 1 KiB a second until stopped.
async function trickleBody(listener, length) {
    const socket = connectTls(listener, 60000);
    socket.on('error', () => {});
    const body = { socket, closed: false };
    socket.once('close', () => {
        body.closed = true;
    });
    const opened = await new Promise((resolve) => {
        socket.once('secureConnect', () => resolve(true));
        socket.once('close', () => resolve(false));
    });
    if (opened) {
        socket.write(requestHead(listener, length) + 'Parameter=QUFB');
        const piece = Buffer.alloc(1024, 'A');
        const timer = setInterval(() => socket.write(piece), 1000);
        socket.once('close', () => clearInterval(timer));
    }
    return body;
}

async function trickles() {
    // Charged at their declared length, seven of 64 MiB and one a little shorter would take the
    // whole budget of 384 MiB (an eighth of 64 MiB would be refused).
    const lengths = [...Array(7).fill(64 * 1024 * 1024), 64 * 1024 * 1024 - 1024];
    const bodies = await Promise.all(
        lengths.map((length, i) => trickleBody({ host: '127.0.0.1', port: ports[i % 3] }, length)));
    // Long enough for the service to read every head and the field's first piece.
    await sleep(3000);
    const json = JSON.parse(echoJson);
    json.pad = 'p'.repeat(75 * 1024);
    const page = new Page(listeners[0]);
    let outcome = '';
    const began = Date.now();
    try {
        await page.open();
        const reply = await page.post(JSON.stringify(json), 20000);
        outcome = reply.result;
    } catch (error) {
        outcome = error.message;
    } finally {
        page.close();
    }
    const answeredMs = Date.now() - began;
    const open = bodies.filter((body) => !body.closed).length;
    for (const body of bodies) {
        body.socket.destroy();
    }
    console.log(`# trickles: the 100 KiB field: "${outcome}" after ${answeredMs} ms, ` +
        `${open} of ${bodies.length} trickling bodies still open`);
    report('trickles: a 100 KiB field is answered with result 0 meanwhile', outcome === '0',
        `${outcome} after ${answeredMs} ms`);
    report('trickles: the trickling bodies are kept', open === bodies.length,
        `${open} of ${bodies.length} open`);
    report('trickles: an echo answers afterwards', await echoAnswers());
}

async function slow() {
    const echoer = await startEchoPage(listeners[4]);
    const limitMs = 50000;
    const watched = [];
    for (let i = 0; i < 10; i++) {
        // Headers at one byte a second.
        const socket = connectTls(listeners[i % 6], limitMs + 10000);
        socket.on('error', () => {});
        const head = requestHead(listeners[i % 6], 100);
        let at = 0;
        const timer = setInterval(() => {
            if (socket.destroyed || at >= head.length) {
                clearInterval(timer);
                return;
            }
            socket.write(head[at++]);
        }, 1000);
        socket.once('close', () => clearInterval(timer));
        watched.push({ kind: 'headers', socket });
    }
    for (let i = 0; i < 10; i++) {
        // A body that stops halfway.
        const socket = connectTls(listeners[i % 6], limitMs + 10000);
        socket.on('error', () => {});
        socket.once('secureConnect', () => {
            socket.write(requestHead(listeners[i % 6], 100000) + 'Parameter=' + 'A'.repeat(50000));
        });
        watched.push({ kind: 'body', socket });
    }
    for (let i = 0; i < 10; i++) {
        // A body at one byte every 5 s: never idle long enough for the idle timeout.
        const socket = connectTls(listeners[i % 6], limitMs + 10000);
        socket.on('error', () => {});
        let timer;
        socket.once('secureConnect', () => {
            socket.write(requestHead(listeners[i % 6], 100000) + 'Parameter=');
            timer = setInterval(() => socket.destroyed || socket.write('A'), 5000);
        });
        socket.once('close', () => clearInterval(timer));
        watched.push({ kind: 'trickled body', socket });
    }
    for (let i = 0; i < 5; i++) {
        // A connection that never begins its handshake.
        const socket = net.connect({ host: listeners[i % 6].host, port: listeners[i % 6].port });
        socket.on('error', () => {});
        watched.push({ kind: 'handshake', socket });
    }
    const closed = await Promise.all(watched.map((entry) => closedWithin(entry.socket, limitMs)));
    const open = watched.filter((entry, i) => !closed[i]).map((entry) => entry.kind);
    for (const entry of watched) {
        entry.socket.destroy();
    }
    const echo = await echoer.stop();
    console.log(`# slow: echo ${JSON.stringify(echo)}`);
    report('slow: every slow client was dropped', open.length === 0, `still open: ${open.join(', ')}`);
    report('slow: other pages were served meanwhile', echo.answered > 0 && echo.missed === 0,
        JSON.stringify(echo));
    report('slow: an echo answers afterwards', await echoAnswers());
}

async function cuts() {
    const jobs = [];
    const body = parameter(echoJson);
    for (let i = 0; i < 100; i++) {
        const listener = listeners[i % 6];
        // In the TLS handshake: a few milliseconds after the ClientHello went out.
        jobs.push(new Promise((resolve) => {
            const socket = connectTls(listener);
            socket.on('error', () => {});
            socket.once('connect', () => setTimeout(() => socket.destroy(), 1 + (i % 10)));
            socket.once('secureConnect', () => socket.destroy());
            socket.once('close', resolve);
        }));
        // In the headers, and in the body.
        for (const cut of [20, requestHead(listener, body.length).length + body.length / 2]) {
            jobs.push(new Promise((resolve) => {
                const socket = connectTls(listener);
                socket.on('error', () => {});
                socket.once('secureConnect', () => {
                    socket.write((requestHead(listener, body.length) + body).slice(0, cut), () => {
                        socket.destroy();
                        resolve();
                    });
                });
                socket.once('close', resolve);
            }));
        }
        // Random bytes in place of a ClientHello.
        jobs.push(new Promise((resolve) => {
            const raw = net.connect({ host: listener.host, port: listener.port });
            raw.on('error', () => {});
            raw.once('connect', () => raw.end(crypto.randomBytes(2048)));
            raw.once('close', resolve);
            raw.setTimeout(20000, () => raw.destroy());
        }));
    }
    await Promise.all(jobs);
    report('cuts: an echo answers afterwards', await echoAnswers());
    for (const listener of listeners) {
        report(`cuts: ${listener.host} ${listener.port} still serves`, await echoAnswers(listener));
    }
}

async function calls() {
    const pages = [];
    for (let i = 0; i < 8; i++) {
        const page = new Page(listeners[i % 6]);
        await page.open();
        const opened = await page.post(echoJson, 10000);
        console.log(`session ${opened.SessionID}`);
        pages.push({ page, id: opened.SessionID });
    }
    console.log('calling');
    // Until the service goes, or two minutes at most.
    const until = Date.now() + 120000;
    await Promise.all(pages.map(async ({ page, id }) => {
        const call = JSON.stringify({
            FunctionName: 'GPKI_GetTailOfCitizenID', SessionId: id, strCert: 'abc', iFlags: '7',
        });
        while (Date.now() < until) {
            try {
                await page.post(call, 10000);
            } catch {
                return;
            }
        }
    }));
    for (const { page } of pages) {
        page.close();
    }
}

// A value as a page encrypts it: "QuillmarkAESCBC", the text and a NUL under AES-256-CBC with
// the page's secret (zero-padded to 32 bytes) and the fixed request IV, in hexadecimal.
function encryptedValue(secret, text) {
    const key = Buffer.alloc(32);
    key.write(secret);
    const iv = Buffer.from('6A3F9C21D4587B0E91C2E6F33B7D0A58', 'hex');
    const cipher = crypto.createCipheriv('aes-256-cbc', key, iv);
    const plain = Buffer.concat([Buffer.from('QuillmarkAESCBC'), text, Buffer.from([0])]);
    return Buffer.concat([cipher.update(plain), cipher.final()]).toString('hex');
}

// Hostile domain lists and values. The lists are the ones that crashed or stalled the service
// while it compiled them as regular expressions; the one with ten sites and "[::1]" admitted
// nobody then. The encrypted "SessionId" is deciphered before the request lock is taken, so the
// echo page's slowest answer must stay far below what that request itself takes.
async function lists() {
    const idle = residentKiB();
    const stopSampling = sampleMemory();
    const echoer = await startEchoPage(listeners[0]);
    const page = new Page(listeners[2]);
    await page.open();
    const { SessionID: id } = await page.post(echoJson, 10000);
    const call = (fields, timeoutMs = 10000) =>
        page.post(JSON.stringify({ SessionId: id, ...fields }), timeoutMs).catch((error) => ({
            error: error.message,
        }));
    const sites = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine']
        .map((name) => `${name}.example.com`);
    const cases = [
        { list: '(*){0,5000}', read: '' },
        { list: '(\\S{0,9}){0,3000}', read: '' },
        { list: '((((((((((*)))))))))){0,3000}', read: '' },
        { list: 'm{9666666666666666666,', read: '' },
        { list: [...sites, 'localhost', '[::1]'].join(';'), read: 'kept' },
    ];
    let slowestReadMs = 0;
    for (const [index, { list, read }] of cases.entries()) {
        const channel = `hostile${index}`;
        const stored = await call({
            FunctionName: 'setQuillmarkValue', channel, domain_list: list, value: 'kept', timeout: '0',
        });
        report(`lists: "${list.slice(0, 40)}" is stored`, stored.result === '0', JSON.stringify(stored));
        const sent = Date.now();
        const got = await call({ FunctionName: 'getQuillmarkValue', channel });
        slowestReadMs = Math.max(slowestReadMs, Date.now() - sent);
        report(`lists: "${list.slice(0, 40)}" is read as ${read ? 'admitted' : 'refused'}`,
            got.result === read, JSON.stringify(got));
    }
    report('lists: an echo from another page answers', await echoAnswers(listeners[1]));
    const oversized = await call({
        FunctionName: 'setQuillmarkValue', channel: 'big', domain_list: '*', value: 'v'.repeat(65537),
    });
    report('lists: a value over 64 KiB is refused', oversized.result === '61005', JSON.stringify(oversized));
    const listsEcho = await echoer.stop();

    const secret = 'page secret';
    const hex = encryptedValue(secret, Buffer.alloc(20 * 1024 * 1024 - 32, 'S'));
    const huge = JSON.stringify({
        FunctionName: 'QuillmarkClose', SessionId: hex, SessionId_QuillmarkEncryptFlag: 'true',
        Quillmark_share_secret: secret,
    });
    const sender = new Page(listeners[5]);
    await sender.open();
    const decodeEcho = await startEchoPage(listeners[0]);
    const began = Date.now();
    const hugeReply = await sender.post(huge, 120000).catch((error) => ({ error: error.message }));
    const hugeMs = Date.now() - began;
    const echo = await decodeEcho.stop();
    sender.close();
    page.close();
    const peak = stopSampling();
    const end = residentKiB();
    console.log(`# lists: slowest read ${slowestReadMs} ms; echo page ${JSON.stringify(listsEcho)}`);
    console.log(`# lists: encrypted SessionId of ${hex.length} hex characters answered in ${hugeMs} ms; ` +
        `echo page meanwhile ${JSON.stringify(echo)}`);
    console.log(`# lists: resident memory idle ${idle} KiB, peak ${peak} KiB, end ${end} KiB`);
    report('lists: the echo page was answered throughout', listsEcho.answered > 0 && listsEcho.missed === 0,
        JSON.stringify(listsEcho));
    report('lists: the encrypted SessionId is answered with a new session id',
        /^[0-9A-Z]{8}_SID$/.test(hugeReply.SessionID || ''), JSON.stringify(hugeReply).slice(0, 200));
    report('lists: other pages are answered while it is deciphered',
        echo.answered > 0 && echo.missed === 0 && echo.slowestMs < hugeMs / 2,
        `${JSON.stringify(echo)}, the request took ${hugeMs} ms`);
    report('lists: an echo answers afterwards', await echoAnswers());
}

// A component call whose "strCert" is 20 MiB, flagged encrypted. It is deciphered before the
// request lock is taken, once: another page's echoes, from the moment the call's body has been
// sent until its answer, are each answered within 2 s.
async function secret() {
    const page = new Page(listeners[5]);
    await page.open();
    const { SessionID: id } = await page.post(echoJson, 10000);
    const echoPage = new Page(listeners[0]);
    await echoPage.open();
    const { SessionID: echoId } = await echoPage.post(echoJson, 10000);
    const echo = JSON.stringify({ FunctionName: 'QuillmarkEcho', SessionId: echoId });

    const pageSecret = 'page secret';
    const cert = 'C'.repeat(20 * 1024 * 1024);
    // A number for an answer, so that only the argument is large; with the key check on, a
    // "strCert" that did not decipher would be answered 61016 without a call.
    const call = JSON.stringify({
        FunctionName: 'GPKI_GetCertType', SessionId: id, iFlags: '3', AdapterJsonKeyCheck: 'true',
        strCert: encryptedValue(pageSecret, Buffer.from(cert)), strCert_QuillmarkEncryptFlag: 'true',
        Quillmark_share_secret: pageSecret,
    });
    let sentAt = 0;
    let sent;
    const bodySent = new Promise((resolve) => {
        sent = resolve;
    });
    let answered = false;
    const reply = page.post(call, 120000, () => sent()).catch((error) => ({ error: error.message }))
        .finally(() => {
            answered = true;
        });
    // A request refused while its body is still going never finishes sending it.
    await Promise.race([bodySent, reply]);
    sentAt = Date.now();
    const echoes = { answered: 0, missed: 0, slowestMs: 0 };
    while (!answered) {
        const began = Date.now();
        const got = await echoPage.post(echo, 5000).catch(() => ({}));
        if (got.result === '0') {
            echoes.answered++;
            echoes.slowestMs = Math.max(echoes.slowestMs, Date.now() - began);
        } else {
            echoes.missed++;
        }
    }
    const answer = await reply;
    const callMs = Date.now() - sentAt;
    page.close();
    echoPage.close();
    console.log(`# secret: call answered ${callMs} ms after its body was sent; echoes meanwhile ` +
        JSON.stringify(echoes));
    report('secret: the component is called with the deciphered argument', answer.result === '3',
        JSON.stringify(answer).slice(0, 80));
    report('secret: other pages are answered within 2 s meanwhile',
        echoes.answered > 0 && echoes.missed === 0 && echoes.slowestMs < 2000, JSON.stringify(echoes));
    report('secret: an echo answers afterwards', await echoAnswers());
}

async function busy() {
    // A component call that outlasts the header deadline (30 s) and the idle timeout (15 s).
    const callMs = 40000;
    const logPath = process.env.QM_LOG;
    if (!logPath) {
        report('busy: the service log is given (QM_LOG)', false);
        return;
    }
    const logBytes = () => {
        try {
            return fs.statSync(logPath).size;
        } catch {
            return 0;
        }
    };
    const loggedSince = (offset, text) => {
        try {
            const fd = fs.openSync(logPath, 'r');
            const length = fs.fstatSync(fd).size - offset;
            const buffer = Buffer.alloc(Math.max(length, 0));
            fs.readSync(fd, buffer, 0, buffer.length, offset);
            fs.closeSync(fd);
            return buffer.toString().includes(text);
        } catch {
            return false;
        }
    };
    const stopSampling = sampleMemory();
    // Keep-alive pages with a session each, opened in this order: the call's listener handles its
    // connections in the order it accepted them; on another listener the first request read waits
    // for the request lock and the second is not read meanwhile.
    const openPage = async (name, listener) => {
        const page = new Page(listener);
        await page.open();
        const opened = await page.post(echoJson, 10000);
        return { name, page, id: opened.SessionID };
    };
    const pages = [await openPage('before the call, same listener', listeners[0])];
    const caller = await openPage('caller', listeners[0]);
    pages.push(await openPage('after the call, same listener', listeners[0]));
    pages.push(await openPage('read first, other listener', listeners[2]));
    pages.push(await openPage('read second, other listener', listeners[2]));
    pages.push(await openPage('third listener', listeners[1]));

    const offset = logBytes();
    const began = Date.now();
    const call = caller.page.post(JSON.stringify({
        FunctionName: 'GPKI_GetTailOfCitizenID', SessionId: caller.id,
        strCert: `standin:sleep:${callMs}`, iFlags: '7',
    }), callMs + 30000).catch((error) => ({ error: error.message }));
    while (!loggedSince(offset, 'Ready into component func: GPKI_GetTailOfCitizenID') &&
        Date.now() - began < 20000) {
        await sleep(50);
    }
    const inCall = Date.now() - began;
    const answers = await Promise.all(pages.map(async ({ name, page, id }) => {
        const sent = Date.now();
        try {
            const reply = await page.post(
                JSON.stringify({ FunctionName: 'QuillmarkEcho', SessionId: id }), callMs + 30000);
            return { name, answered: reply.result === '0', ms: Date.now() - sent };
        } catch (error) {
            return { name, answered: false, error: error.message, ms: Date.now() - sent };
        }
    }));
    const called = await call;
    const callSeconds = (Date.now() - began) / 1000;
    for (const { page } of [...pages, caller]) {
        page.close();
    }
    const peak = stopSampling();
    const answered = answers.filter((a) => a.answered);
    const slowestMs = Math.max(0, ...answered.map((a) => a.ms));
    console.log(`# busy: call ${callSeconds.toFixed(1)} s, ${JSON.stringify(called.result ?? called)}`);
    console.log(`# busy: ${answered.length} of ${answers.length} pages answered, slowest ${slowestMs} ms: ` +
        JSON.stringify(answers));
    console.log(`# busy: resident memory peak ${peak} KiB, end ${residentKiB()} KiB`);
    report('busy: the call reached the component', inCall < 20000, `${inCall} ms`);
    report('busy: the long call was answered',
        (called.result || '').startsWith('5|GPKI_GetTailOfCitizenID|'), JSON.stringify(called));
    report('busy: every page whose request came during the call was answered, none cut',
        answered.length === answers.length, JSON.stringify(answers));
    report('busy: those requests waited for the call', answers.every((a) => a.ms > callMs / 2),
        JSON.stringify(answers));
    report('busy: an echo answers afterwards', await echoAnswers());
}

async function flood() {
    const idle = residentKiB();
    const stopSampling = sampleMemory();
    const known = await (async () => {
        const page = new Page(listeners[0]);
        await page.open();
        const opened = await page.post(echoJson, 10000);
        page.close();
        return JSON.stringify({ FunctionName: 'QuillmarkEcho', SessionId: opened.SessionID });
    })();
    const echoer = await startEchoPage();
    // Held connections finish their handshakes and then send a byte of a request head every 5 s,
    // which keeps the idle timeout away (the header deadline ends them after 30 s).
    const held = new Set();
    const head = requestHead(listeners[0], 100);
    const trickle = setInterval(() => {
        for (const entry of held) {
            entry.socket.write(head[entry.at++ % head.length]);
        }
    }, 5000);
    const openFlood = (count, pick) => Promise.all(Array.from({ length: count }, (_, i) =>
        new Promise((resolve) => {
            const socket = connectTls(pick(i), 60000);
            const entry = { socket, at: 0 };
            socket.on('error', () => {});
            socket.once('secureConnect', () => {
                held.add(entry);
                resolve();
            });
            socket.once('close', () => {
                held.delete(entry);
                resolve();
            });
        })));
    // Pages that connect anew, one after another, on each listener in turn: the time from the
    // connect to the answer.
    const newPages = async (count) => {
        const times = [];
        let missed = 0;
        for (let i = 0; i < count; i++) {
            const page = new Page(listeners[i % listeners.length]);
            const began = Date.now();
            try {
                await page.open();
                const reply = await page.post(known, 10000);
                if (reply.result === '0') {
                    times.push(Date.now() - began);
                } else {
                    missed++;
                }
            } catch {
                missed++;
            } finally {
                page.close();
            }
        }
        return { answered: times.length, missed, slowestMs: Math.max(0, ...times) };
    };

    let began = Date.now();
    await openFlood(1000, (i) => listeners[i % listeners.length]);
    const firstSeconds = (Date.now() - began) / 1000;
    const firstHeld = held.size;
    const firstPages = await newPages(24);
    // Past the limit, all on one listener.
    began = Date.now();
    await openFlood(500, () => listeners[0]);
    const secondSeconds = (Date.now() - began) / 1000;
    const secondHeld = held.size;
    const secondPages = await newPages(24);
    const echo = await echoer.stop();
    clearInterval(trickle);
    for (const entry of held) {
        entry.socket.destroy();
    }
    const peak = stopSampling();
    // The service closes what the flood left (its heap keeps the small blocks for reuse).
    await sleep(2000);
    const end = residentKiB();
    console.log(`# flood: 1000 connections in ${firstSeconds.toFixed(1)} s, ${firstHeld} held; ` +
        `new pages ${JSON.stringify(firstPages)}`);
    console.log(`# flood: 500 more on one listener in ${secondSeconds.toFixed(1)} s, ` +
        `${secondHeld} held; new pages ${JSON.stringify(secondPages)}`);
    console.log(`# flood: the page already open ${JSON.stringify(echo)}`);
    console.log(`# flood: resident memory idle ${idle} KiB, peak ${peak} KiB, end ${end} KiB`);
    report('flood: the first 1,000 connections were held', firstHeld >= 990, `${firstHeld}`);
    report('flood: pages connecting anew among 1,000 held connections were answered within 2 s',
        firstPages.missed === 0 && firstPages.slowestMs <= 2000, JSON.stringify(firstPages));
    report('flood: past the limit the connections that waited longest made room',
        secondHeld < firstHeld + 500 && secondHeld >= firstHeld, `${firstHeld} then ${secondHeld}`);
    report('flood: pages connecting anew past the limit were answered within 2 s',
        secondPages.missed === 0 && secondPages.slowestMs <= 2000, JSON.stringify(secondPages));
    report('flood: the page already open was answered throughout', echo.answered > 0 &&
        echo.missed === 0, JSON.stringify(echo));
    // At most the service's 1,024 connections, about 35 KiB each at rest and more in a handshake.
    report('flood: the peak stays within what the connection limit allows',
        peak - idle < 160 * 1024, `idle ${idle} KiB, peak ${peak} KiB`);
    report('flood: the service lives', end > 0);
    report('flood: an echo answers afterwards', await echoAnswers());
}

// Opening echoes on page, one at a time; the number answered with result 0 and a new session.
async function openSessions(page, count) {
    let answered = 0;
    for (let i = 0; i < count; i++) {
        const reply = await page.post(echoJson, 10000).catch(() => ({}));
        if (reply.result !== '0' || !reply.SessionID) {
            break;
        }
        answered++;
    }
    return answered;
}

async function opens() {
    const page = new Page(listeners[0]);
    const connected = await page.open().then(() => true, () => false);
    report('opens: the page connects', connected);
    if (!connected) {
        return;
    }
    // The 32 slots fill up first (from then on every open evicts, loads and unloads one copy), and
    // the heaps grow to the size they keep.
    const warmUp = 1000;
    const count = 3000;
    const warmed = await openSessions(page, warmUp);
    const before = residentKiB();
    const began = Date.now();
    const answered = await openSessions(page, count);
    const seconds = (Date.now() - began) / 1000;
    const after = residentKiB();
    page.close();
    console.log(`# opens: ${answered} of ${count} answered in ${seconds.toFixed(1)} s`);
    console.log(`# opens: resident memory ${before} KiB before, ${after} KiB after`);
    report('opens: the slots filled', warmed === warmUp, `${warmed} of ${warmUp}`);
    report('opens: every session open answered', answered === count, `${answered} of ${count}`);
    report('opens: resident memory within 4 MiB of where it was',
        before > 0 && after > 0 && after - before <= 4 * 1024,
        `${before} KiB before, ${after} KiB after`);
    report('opens: an echo answers afterwards', await echoAnswers());
}

async function churn() {
    const before = residentKiB();
    const until = Date.now() + 20000;
    const figures = { opened: 0, refused: 0, echoed: 0, released: 0, unanswered: 0 };
    const client = async (listener) => {
        const page = new Page(listener);
        if (!(await page.open().then(() => true, () => false))) {
            figures.unanswered++;
            return;
        }
        const post = (json) => page.post(json, 10000).catch(() => {
            figures.unanswered++;
            return null;
        });
        while (Date.now() < until && !page.closed) {
            const ids = [];
            for (let i = 0; i < 5; i++) {
                const reply = await post(echoJson);
                if (reply?.result === '0' && reply.SessionID) {
                    figures.opened++;
                    ids.push(reply.SessionID);
                } else if (reply) {
                    figures.refused++;
                }
            }
            // Another page may have evicted a session meanwhile: its echo then opens a session
            // that the gate refuses, another copy loaded and unloaded.
            for (const id of ids) {
                const echo = { FunctionName: 'QuillmarkEcho', SessionId: id };
                const reply = await post(JSON.stringify(echo));
                if (reply?.result === '0') {
                    figures.echoed++;
                }
            }
            for (const id of ids) {
                const release = { FunctionName: 'QuillmarkRelease', SessionId: id };
                if (await post(JSON.stringify(release))) {
                    figures.released++;
                }
            }
        }
        page.close();
    };
    await Promise.all(listeners.concat(listeners).slice(0, 8).map(client));
    const after = residentKiB();
    console.log(`# churn: ${JSON.stringify(figures)} in 20 s`);
    console.log(`# churn: resident memory ${before} KiB before, ${after} KiB after`);
    report('churn: more than 1,100 copies loaded', figures.opened > 1100, JSON.stringify(figures));
    report('churn: every request answered', figures.unanswered === 0, JSON.stringify(figures));
    report('churn: an echo answers afterwards', await echoAnswers());
}

if (!isMainThread) {
    // The echo page of startEchoPage.
    const echoer = new Echoer();
    await echoer.start(workerData);
    parentPort.once('message', async () => parentPort.postMessage(await echoer.stop()));
    parentPort.postMessage('started');
} else {
    const steps = { storm, uploads, trickles, slow, cuts, calls, lists, secret, busy, flood, opens, churn };
    const step = steps[process.argv[2]];
    if (!step) {
        console.error(`usage: node hostile.mjs ${Object.keys(steps).join('|')}`);
        process.exit(2);
    }
    // A step that throws is a failed check, never a silent pass: the caller counts "not ok" lines.
    const crashed = (error) => {
        console.log(`not ok ${process.argv[2]}: the step threw: ${error && error.stack}`);
        process.exit(1);
    };
    process.on('uncaughtException', crashed);
    process.on('unhandledRejection', crashed);
    await step().catch(crashed);
    process.exit(failures === 0 ? 0 : 1);
}
