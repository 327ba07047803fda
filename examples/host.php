<?php
// A host of quillomat in plain PHP (Debian's php-cli, Linux): it initialises
// a session, shows the QR image each time it renews (or, linking by the
// account's number, the pairing code to enter on the phone), sends a text with an
// idempotency key, retries once after a simulated crash, and prints the
// outcomes; with --batch N it then sends N more texts as one run of jobs fed
// through the tool's standard input, printing each job's result as it comes.
// The tool runs from an argument vector (no shell sees the
// message), its status stream comes through a pipe on descriptor 3, and its
// standard output and error are drained beside it. With --inbox it instead
// prints each message the chats received that it has not acknowledged, and
// acknowledges them once printed. The tool's settings
// (WHATSAPP_STORAGE_DIR, ...) come from the environment.
//
//   php examples/host.php --tool build/release/quillomat --user-id 42 \
//       --phone 9876543210 --message 'Order 17 shipped' --key order-17 --batch 3 \
//       [--link-phone 9123456789]
//   php examples/host.php --tool build/release/quillomat --user-id 42 --inbox

/** Runs the tool once; returns its `result` event (every run ends with one)
 *  and what it wrote on standard output and standard error. `$jobs`: the
 *  lines of a run of jobs, written to its standard input. */
function run_tool(string $tool, array $args, ?callable $on_event = null, ?array $jobs = null): array
{
    $spec = [0 => $jobs === null ? ['file', '/dev/null', 'r'] : ['pipe', 'r'],
             1 => ['pipe', 'w'], 2 => ['pipe', 'w'], 3 => ['pipe', 'w']];
    $proc = proc_open(array_merge([$tool, '--status-file', '/dev/fd/3'], $args), $spec, $pipes);
    if ($proc === false) {
        throw new RuntimeException("cannot start $tool");
    }
    if ($jobs !== null) {
        // A few short lines fit the pipe at once; a worker could keep
        // writing as its jobs come. The run ends at the end of its input.
        foreach ($jobs as $job) {
            fwrite($pipes[0], json_encode($job, JSON_THROW_ON_ERROR) . "\n");
        }
        fclose($pipes[0]);
    }
    $open = [1 => $pipes[1], 2 => $pipes[2], 3 => $pipes[3]];
    $text = [1 => '', 2 => '', 3 => ''];
    $result = null;
    // All three until end-of-file, which comes with the tool's exit (the
    // browser it starts keeps none of them): a full stdout pipe would
    // otherwise stall the tool while we wait on the stream.
    while ($open) {
        $ready = array_values($open);
        $none = null;
        if (stream_select($ready, $none, $none, null) === false) {
            throw new RuntimeException('stream_select failed');
        }
        foreach ($ready as $pipe) {
            $fd = array_search($pipe, $open, true);
            $chunk = fread($pipe, 65536);
            if ($chunk === false || $chunk === '') {
                fclose($pipe);
                unset($open[$fd]);
                continue;
            }
            $text[$fd] .= $chunk;
            // Status events are whole lines; handle each as it arrives.
            while ($fd === 3 && ($end = strpos($text[3], "\n")) !== false) {
                $event = json_decode(substr($text[3], 0, $end), true, 16, JSON_THROW_ON_ERROR);
                $text[3] = substr($text[3], $end + 1);
                if ($event['event'] === 'result') {
                    $result = $event;
                } elseif ($on_event) {
                    $on_event($event, $proc);
                }
            }
        }
    }
    proc_close($proc);
    return [$result, $text[1], $text[2]];
}

function show(string $what, array $run): void
{
    [$result, , $stderr] = $run;
    if ($result === null) {  // the tool could not even start
        fwrite(STDERR, "$what: no result; the tool said: $stderr");
        exit(1);
    }
    $extra = '';
    foreach (['step', 'error', 'warning'] as $k) {
        if (isset($result[$k])) {
            $extra .= " $k={$result[$k]}";
        }
    }
    printf("%s: outcome %s, exit status %d, retry %s%s\n",
           $what, $result['outcome'], $result['exit_status'], $result['retry'], $extra);
}

$opt = getopt('', ['tool:', 'user-id:', 'phone:', 'message:', 'key:', 'batch:', 'link-phone:', 'inbox']);
if (isset($opt['inbox']) && isset($opt['user-id'])) {
    // Only a message the host has stored (here: printed) may be taken, or a
    // crash would lose it: print first, acknowledge after.
    $tool = $opt['tool'] ?? 'quillomat';
    $session = ['--user-id', $opt['user-id']];
    $read = run_tool($tool, array_merge($session, ['--inbox']), function (array $event) {
        if ($event['event'] === 'incoming') {
            $what = empty($event['media']) ? $event['text'] : "[{$event['media']}] {$event['text']}";
            $reply = $event['reply_to'] !== null ? " (reply to {$event['reply_to']})" : '';
            printf("incoming %s from %s at %s: %s%s\n", $event['id'], $event['chat'], $event['time'], $what, $reply);
        }
    });
    show('inbox', $read);
    if ($read[0]['outcome'] !== 'checked') {
        exit(1);
    }
    $ack = run_tool($tool, array_merge($session, ['--inbox-ack', $read[0]['cursor']]));
    show('ack', $ack);
    if ($ack[0]['outcome'] !== 'checked') {
        exit(1);
    }
    printf("acknowledged %d of %d\n", $ack[0]['counts']['taken'], $read[0]['counts']['messages']);
    exit(0);
}
foreach (['user-id', 'phone', 'message'] as $k) {
    if (!isset($opt[$k])) {
        fwrite(STDERR, "usage: php host.php [--tool PATH] --user-id ID --phone PHONE --message TEXT [--key KEY] [--batch N]"
                     . " [--link-phone NUMBER], or --user-id ID --inbox\n");
        exit(2);
    }
}
$tool = $opt['tool'] ?? 'quillomat';
$session = ['--user-id', $opt['user-id']];

$link = isset($opt['link-phone']) ? ['--link-phone', $opt['link-phone']] : [];
$init = run_tool($tool, array_merge($session, $link), function (array $event) {
    if ($event['event'] === 'qr') {
        printf("Show the QR image %s to the user (renewal %d)\n", $event['path'], $event['renewal']);
    } elseif ($event['event'] === 'pairing_code') {
        printf("Enter the code %s on the phone (renewal %d)\n", $event['code'], $event['renewal']);
    }
});
show('init', $init);
if ($init[0]['outcome'] !== 'initialized') {
    exit(1);
}

// The host "crashes" once the text has gone out: it stops the tool and never
// learns the result. Its retry with the same key cannot send twice.
$key = $opt['key'] ?? bin2hex(random_bytes(16));
$send = array_merge($session, ['--phone', $opt['phone'], '--message', $opt['message'], '--idempotency-key', $key]);
show('send', run_tool($tool, $send, function (array $event, $proc) {
    if ($event['event'] === 'sent') {
        proc_terminate($proc, 15);  // SIGTERM
    }
}));
$retry = run_tool($tool, $send);
show('retry', $retry);
// What to do next, by outcome (see the README's table).
if (!in_array($retry[0]['outcome'], ['sent', 'duplicate'], true)) {
    exit(1);
}
$count = (int)($opt['batch'] ?? 0);
if ($count <= 0) {
    exit(0);
}

// Every job has a key of its own: the whole batch may be run again after a
// crash, and each message still goes out once.
$jobs = [];
for ($n = 1; $n <= $count; $n++) {
    $jobs[] = ['phone' => $opt['phone'], 'message' => "{$opt['message']} ($n/$count)", 'key' => "$key-$n"];
}
$batch = run_tool($tool, array_merge($session, ['--jobs', '-']), function (array $event) {
    if ($event['event'] === 'job') {
        printf("job %d: outcome %s, retry %s\n", $event['line'], $event['outcome'], $event['retry']);
    }
}, $jobs);
show('batch', $batch);
$counts = $batch[0]['counts'] ?? [];
ksort($counts);
printf("batch counts: %s\n", json_encode((object)$counts));
exit($batch[0]['outcome'] === 'done' && ($counts['sent'] ?? 0) === $count ? 0 : 1);
