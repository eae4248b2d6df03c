// A stand-in for the window's side of the page, run in the page before its
// script (Playwright's addInitScript): the "kavri" message handler answering
// the eighteen commands, and a way to send the four events as the window
// does (the payload as JSON text).
//
// In the page, window.__fake is the test's handle:
//   calls                      every command called, [{cmd, args}]
//   answers[cmd]               the default answer of a command
//   script(cmd, ...steps)      the next calls of cmd take these steps, in order:
//                              {answer: v} | {fail: text} | {hold: true}
//                              | {reply: text} (the reply text as given)
//   release(cmd, step)         settles the oldest held call of cmd
//   held(cmd)                  how many calls of cmd are held
//   emit(name, payload)        sends an event (payload undefined → null)
//   violations                 content security policy violations seen
// The test passes the starting answers and scripts as the init argument.
export function installFakeStation(init) {
  const roles = ['receipt', 'label', 'drawer', 'scale'].map((role) => ({
    role,
    deviceId: null,
    deviceName: null,
    state: 'unassigned',
    sinceMs: 0,
    detail: null,
  }));
  const answers = {
    overview: {
      machineName: 'CAJA-1',
      now: Date.now(),
      queue: { pending: 0, stuck: 0 },
      roles,
      server: { port: 17321, state: 'listening' },
      store: null,
      updatePending: false,
      version: '1.0.0',
    },
    list_devices: { printers: [], serialPorts: [] },
    detect_devices: { printers: [], serialPorts: [] },
    assign_role: null,
    assign_scale: null,
    scale_detect: [],
    test_role: 'Prueba enviada.',
    queue_view: { printers: [], history: [] },
    purge_queue: 0,
    retry_job: null,
    settings: {
      appVersion: '1.0.0',
      autostart: true,
      pairedKeys: [],
      roles: {
        drawer: { pin: 2, via: 'receipt' },
        label: { deviceId: null, dpi: 203, heightMm: 25, language: 'auto', widthMm: 50 },
        receipt: { cut: true, darkness: 8, deviceId: null, marginDots: 0, paperMm: 80, widthDots: 576 },
        scale: {
          baud: 9600,
          dataBits: 8,
          deviceId: null,
          mode: 'request',
          parity: 'none',
          protocol: 'toledo8217',
          stopBits: 1,
        },
      },
      update: { checkedAt: null, message: null, state: 'idle', version: null },
      version: 1,
    },
    save_roles: null,
    remove_key: null,
    set_autostart: undefined, // answers the flag it was given
    check_update: { state: 'upToDate', version: null, message: 'Kavri Veveruv está al día.' },
    pending_pair: null,
    pair_respond: true,
    prepare_printer: null,
  };
  Object.assign(answers, (init && init.answers) || {});
  const scripts = {};
  const held = {};
  const fake = {
    calls: [],
    answers,
    violations: [],
    script(cmd, ...steps) {
      (scripts[cmd] = scripts[cmd] || []).push(...steps);
    },
    held(cmd) {
      return (held[cmd] || []).length;
    },
    release(cmd, step) {
      const waiting = (held[cmd] || []).shift();
      if (!waiting) throw new Error('no held call of ' + cmd);
      settle(step, waiting.resolve);
    },
    emit(name, payload) {
      window.__kavriEvent(name, JSON.stringify(payload === undefined ? null : payload));
    },
  };
  for (const [cmd, steps] of Object.entries((init && init.scripts) || {})) fake.script(cmd, ...steps);

  // The window answers every call with a JSON text.
  function ok(answer) {
    return JSON.stringify({ ok: clone(answer) });
  }
  function fail(text) {
    return JSON.stringify({ error: text });
  }

  function settle(step, resolve) {
    if ('fail' in step) resolve(fail(step.fail));
    else if ('reply' in step) resolve(step.reply);
    else resolve(ok(step.answer));
  }

  function clone(v) {
    return v === undefined ? null : JSON.parse(JSON.stringify(v));
  }

  window.webkit = {
    messageHandlers: {
      kavri: {
        postMessage(message) {
          const { cmd, args } = message;
          fake.calls.push({ cmd, args: clone(args) });
          if (!(cmd in answers)) return Promise.resolve(fail('No existe el comando «' + cmd + '».'));
          return new Promise((resolve) => {
            const step = (scripts[cmd] || []).shift();
            if (step && step.hold) {
              (held[cmd] = held[cmd] || []).push({ resolve, args });
            } else if (step) {
              settle(step, resolve);
            } else if (cmd === 'set_autostart' && answers[cmd] === undefined) {
              resolve(ok(args.enabled === true));
            } else {
              resolve(ok(typeof answers[cmd] === 'function' ? answers[cmd](args) : answers[cmd]));
            }
          });
        },
      },
    },
  };
  window.__fake = fake;
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
}
