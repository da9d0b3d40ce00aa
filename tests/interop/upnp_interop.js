// A third-party UPnP control point against the running receiver: it reads the
// device description, lists the three services, calls GetProtocolInfo over plain
// HTTP, and gets the plain-text 401 for actions that need pairing.
// Usage: node upnp_interop.js http://127.0.0.1:49152/description.xml
'use strict';
const http = require('http');
const assert = require('assert');
const UPnPClient = require('upnp-device-client');

const url = process.argv[2];
let passed = 0;
let failed = 0;

// The client parses every reply as XML before it looks at the status, so a plain
// text refusal surfaces as an exception thrown from its response handler. Record
// each raw response and each such exception so a call always settles.
const responses = [];
const realRequest = http.request;
http.request = function (...args) {
    const req = realRequest.apply(this, args);
    req.on('response', (res) => {
        const entry = { status: res.statusCode, headers: res.headers, body: '' };
        responses.push(entry);
        res.on('data', (d) => { entry.body += d; });
    });
    return req;
};
let pending = null;
process.on('uncaughtException', (e) => {
    if (pending) {
        const settle = pending;
        pending = null;
        settle({ thrown: e });
    } else {
        console.error('unexpected exception', e);
        process.exit(1);
    }
});

function settle(start) {
    return new Promise((resolve) => {
        const timer = setTimeout(() => { pending = null; resolve({ hung: true }); }, 5000);
        pending = (r) => { clearTimeout(timer); resolve(r); };
        start((err, result) => {
            if (!pending) return;
            const p = pending;
            pending = null;
            p({ err, result });
        });
    });
}

async function check(name, fn) {
    try {
        await fn();
        passed++;
        console.log('ok: ' + name);
    } catch (e) {
        failed++;
        console.log('FAIL: ' + name + ': ' + (e && e.message));
    }
}

async function main() {
    const client = new UPnPClient(url);
    const services = {
        'urn:upnp-org:serviceId:av': ['urn:schemas-upnp-org:service:AVTransport:1',
            ['SetAVTransportURI', 'Play', 'Pause', 'Stop', 'GetTransportInfo', 'GetMediaInfo', 'GetPositionInfo']],
        'urn:upnp-org:serviceId:rc': ['urn:schemas-upnp-org:service:RenderingControl:1', ['GetVolume', 'SetVolume']],
        'urn:upnp-org:serviceId:cm': ['urn:schemas-upnp-org:service:ConnectionManager:1', ['GetProtocolInfo']],
    };

    await check('device description', async () => {
        const r = await settle((cb) => client.getDeviceDescription(cb));
        assert.ifError(r.err || r.thrown);
        assert.ok(!r.hung, 'no answer');
        const d = r.result;
        assert.strictEqual(d.deviceType, 'urn:schemas-upnp-org:device:MediaRenderer:1');
        assert.strictEqual(d.friendlyName, 'CALVENOR Receiver');
        assert.strictEqual(d.manufacturer, 'Calvenoria');
        assert.match(d.UDN, /^uuid:[0-9a-f]{32}$/);
        assert.deepStrictEqual(Object.keys(d.services).sort(), Object.keys(services).sort());
        const base = new URL(url).origin;
        for (const [id, [type]] of Object.entries(services)) {
            const key = id.split(':').pop();
            assert.strictEqual(d.services[id].serviceType, type);
            assert.strictEqual(d.services[id].controlURL, base + '/' + key + '/control');
            assert.strictEqual(d.services[id].SCPDURL, base + '/' + key + '.xml');
        }
    });

    for (const [id, [, actions]] of Object.entries(services)) {
        await check('service description ' + id, async () => {
            const r = await settle((cb) => client.getServiceDescription(id, cb));
            assert.ifError(r.err || r.thrown);
            assert.deepStrictEqual(Object.keys(r.result.actions), actions);
        });
    }

    await check('GetProtocolInfo without pairing', async () => {
        responses.length = 0;
        const r = await settle((cb) => client.callAction('urn:upnp-org:serviceId:cm', 'GetProtocolInfo', {}, cb));
        assert.ifError(r.err || r.thrown);
        assert.strictEqual(responses.length, 1);
        assert.strictEqual(responses[0].status, 200);
        assert.match(responses[0].headers['content-type'], /^text\/xml; charset=utf-8$/);
        assert.ok(responses[0].body.includes('<Sink>http-get:*:audio/L16;rate=44100;channels=2:*,' +
            'http-get:*:audio/L16;rate=48000;channels=2:*</Sink>'), responses[0].body);
    });

    const guarded = [
        ['urn:upnp-org:serviceId:av', 'GetTransportInfo', { InstanceID: 0 }],
        ['urn:upnp-org:serviceId:av', 'SetAVTransportURI',
            { InstanceID: 0, CurrentURI: 'http://127.0.0.1:1/master/x/live', CurrentURIMetaData: '' }],
        ['urn:upnp-org:serviceId:av', 'Play', { InstanceID: 0, Speed: 1 }],
        ['urn:upnp-org:serviceId:rc', 'GetVolume', { InstanceID: 0, Channel: 'Master' }],
        ['urn:upnp-org:serviceId:rc', 'SetVolume', { InstanceID: 0, Channel: 'Master', DesiredVolume: 5 }],
    ];
    for (const [id, action, params] of guarded) {
        await check(action + ' needs pairing', async () => {
            responses.length = 0;
            const r = await settle((cb) => client.callAction(id, action, params, cb));
            assert.ok(!r.hung, 'no answer within 5 s');
            assert.ok(r.err || r.thrown, 'the call did not fail');
            assert.strictEqual(responses.length, 1);
            assert.strictEqual(responses[0].status, 401);
            assert.strictEqual(responses[0].body, 'Pair first\n');
            assert.strictEqual(responses[0].headers['content-type'], 'text/plain; charset=utf-8');
        });
    }

    // The receiver is still there after all of it.
    await check('description again', async () => {
        client.deviceDescription = null;
        const r = await settle((cb) => client.getDeviceDescription(cb));
        assert.ifError(r.err || r.thrown);
    });

    console.log(passed + ' passed, ' + failed + ' failed');
    process.exit(failed === 0 ? 0 : 1);
}

main();
