#!/usr/bin/env python3
"""Writes RecordFixtures.h: byte images of records, laid out by hand from the records' field
tables, independently of the C++ code they test.

A blob image: u8 format 1, u8 'P', u32 used size, u32 spare (0 here), then fields of
u16 name length, u32 data length, name, data; all little-endian. Numeric field names are the
4 little-endian bytes of the id. Times are u64 microseconds since 0001-01-01 UTC.

Run: python3 record_fixtures.py > RecordFixtures.h
"""
import datetime
import struct


def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def u64(v): return struct.pack('<Q', v)
def flag(b): return b'\x01' if b else b'\x00'
def text(s): return s.encode() + b'\x00'
def name(i): return u32(i)


def blob(fields):
    body = b''.join(u16(len(n)) + u32(len(d)) + n + d for n, d in fields)
    return b'\x01P' + u32(10 + len(body)) + u32(0) + body


def when(*args):
    moment = datetime.datetime(*args)
    delta = moment - datetime.datetime(1, 1, 1)
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


# Account "acme": one administrator "alice" (local id 0, type 1, may run application 7),
# subscription 10 since 2004-03-22 10:31, derived applications 0 and 1, cell 5.
def account(full):
    fields = [(name(0), u16(1)),
              (name(1), text('acme')),
              (name(2), u64(when(2004, 3, 22, 10, 30, 0)))]
    if full:
        billing = ['Ada', 'M', 'Lovelace', '12', '1 Main St', 'Floor 2', 'Springfield', 'IL', '62701', 'US',
                   'VISA', '4111111111111111', '12', '2009', '555-0100', 'ada@acme.test', 'B-0042']
        fields.append((name(4), blob([(name(i + 1), text(v)) for i, v in enumerate(billing)])))
        password = blob([(name(1), bytes(range(1, 21))), (name(2), bytes(range(0xA0, 0xA8)))])
        fields.append((name(5), blob([(b'alice', password)])))
    user = blob([(name(1), u32(0)), (name(2), u16(1)), (name(3), blob([(name(7), b'')]))])
    fields.append((name(6), blob([(b'alice', user)])))
    fields.append((name(7), blob([(name(10), blob([(name(1), u64(when(2004, 3, 22, 10, 31, 0)))]))])))
    fields.append((name(8), blob([(name(0), b''), (name(1), b'')])))
    fields.append((name(9), u64(when(2004, 3, 22, 10, 31, 0, 250))))
    fields.append((name(10), u32(5)))
    return blob(fields)


def launch_option(description, command_line, icon, no_desktop, no_start_menu, long_running):
    return blob([(name(1), text(description)), (name(2), text(command_line)), (name(3), u32(icon)),
                 (name(4), flag(no_desktop)), (name(5), flag(no_start_menu)), (name(6), flag(long_running))])


def app(app_id, app_name, version_id, label, folder, min_mb, max_mb, options, icons, on_first, greedy):
    return blob([(name(1), u32(app_id)), (name(2), text(app_name)), (name(3), u32(version_id)),
                 (name(4), text(label)), (name(5), text(folder)), (name(6), u32(min_mb)), (name(7), u32(max_mb)),
                 (name(8), blob(options)), (name(9), blob(icons)), (name(10), u32(on_first)),
                 (name(11), flag(greedy))])


FOUR_WEEKS = 28 * 24 * 3600 * 1000000


def subscription(sub_id, sub_name, cost, app_ids, run_app, run_option):
    return blob([(name(1), u32(sub_id)), (name(2), text(sub_name)), (name(3), u64(FOUR_WEEKS)), (name(4), u32(cost)),
                 (name(5), flag(True)), (name(6), blob([(name(a), b'') for a in app_ids])), (name(7), u32(run_app)),
                 (name(8), u32(run_option))])


# Applications 0 "Quill" and 1 "Tern"; subscriptions 10 "Basic" (0 and 1) and 11 "Tern only" (1).
def content_description():
    quill = app(0, 'Quill', 3, '1.0.3', 'quill', 100, 500,
                [(name(0), launch_option('Play', 'quill.exe', 0, False, False, False))],
                [(name(0), b'\x00\x00\x01\x00')], 0xFFFFFFFF, False)
    tern = app(1, 'Tern', 7, '2.1', 'tern', 50, 200,
               [(name(0), launch_option('Play', 'tern.exe -x', 0, False, False, False)),
                (name(1), launch_option('Server', 'ternd.exe', 1, True, True, True))],
               [(name(0), b'ICO0'), (name(1), b'ICO1')], 1, True)
    subscriptions = [(name(10), subscription(10, 'Basic', 999, [0, 1], 0, 0)),
                     (name(11), subscription(11, 'Tern only', 499, [1], 1, 1))]
    index = [(name(0), blob([(name(10), b'')])), (name(1), blob([(name(10), b''), (name(11), b'')]))]
    return blob([(name(0), u16(1)), (name(1), blob([(name(0), quill), (name(1), tern)])),
                 (name(2), blob(subscriptions)), (name(3), u64(when(2004, 5, 1))), (name(4), blob(index))])


# User "alice" of "acme" at 192.168.1.20 (external) and 10.0.0.5 (local), key 00..0f, valid for
# one day from 2004-03-22 10:30; the content ticket is for application 1 at 10.1.2.3:27030.
def ticket(content):
    fields = [(name(0), u16(0)), (name(1), text('acme')), (name(2), text('alice')),
              (name(3), bytes([192, 168, 1, 20])), (name(4), bytes([10, 0, 0, 5])), (name(5), bytes(range(16))),
              (name(6), u64(when(2004, 3, 22, 10, 30, 0))), (name(7), u64(when(2004, 3, 23, 10, 30, 0))),
              (name(8), b'opaque-part')]
    if content:
        fields += [(name(9), u32(1)), (name(10), bytes([10, 1, 2, 3])), (name(11), u16(27030))]
    return blob(fields)


def emit(identifier, data):
    print('inline const char* const %s =' % identifier)
    hexed = data.hex()
    for i in range(0, len(hexed), 96):
        print('    "%s"' % hexed[i:i + 96])
    print('    ;')


print('// Written by record_fixtures.py beside this file; do not edit by hand.')
print('#pragma once')
print('')
print('namespace recordfixtures {')
print('')
emit('cszStrippedAccountRecord', account(False))
emit('cszFullAccountRecord', account(True))
emit('cszContentDescriptionRecord', content_description())
emit('cszUserTicket', ticket(False))
emit('cszContentTicket', ticket(True))
print('')
print('} // namespace recordfixtures')
