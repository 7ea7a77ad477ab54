<?php
// Private diagnostics SDK of this development host. Including it (as the
// site's auto_prepend_file, or explicitly) enables request diagnostics: dumps,
// queries, a request summary and fatal errors go to the local collector.
// No headers, query strings, request bodies or SQL bindings are captured.
if (!function_exists('vqx_event')) {
    function vqx_event($kind, $value, $file = '', $line = 0)
    {
        try {
            $cfg = @json_decode((string) @file_get_contents(__DIR__ . '/config.json'), true);
            if (!is_array($cfg) || ($cfg['enabled'] ?? false) !== true) {
                return;
            }
            $cwd = @getcwd();
            $project = is_string($cwd) && basename($cwd) !== '' ? basename($cwd) : 'app';
            $body = @json_encode(
                ['kind' => $kind, 'project' => $project, 'file' => (string) $file, 'line' => (int) $line, 'value' => $value],
                JSON_INVALID_UTF8_SUBSTITUTE | JSON_PARTIAL_OUTPUT_ON_ERROR | JSON_UNESCAPED_SLASHES
            );
            if (!is_string($body) || $body === '' || strlen($body) > 250000) {
                return;
            }
            $sock = @stream_socket_client('unix://' . (string) ($cfg['socket'] ?? ''), $errno, $errstr, 0.05);
            if (!$sock) {
                return;
            }
            $request = "POST /events HTTP/1.1\r\nHost: vqx\r\nContent-Type: application/json\r\n"
                . 'X-VQX-Token: ' . (string) ($cfg['token'] ?? '') . "\r\nContent-Length: " . strlen($body)
                . "\r\nConnection: close\r\n\r\n" . $body;
            @stream_set_blocking($sock, false);
            $deadline = microtime(true) + 0.05;
            while ($request !== '' && microtime(true) < $deadline) {
                $written = @fwrite($sock, $request);
                if ($written === false) {
                    break;
                }
                $request = (string) substr($request, $written);
                if ($request !== '') {
                    $r = null;
                    $w = [$sock];
                    $e = null;
                    @stream_select($r, $w, $e, 0, 5000);
                }
            }
            @fclose($sock);
        } catch (\Throwable $ignored) {
        }
    }

    function vqx_value($value, array &$budget, array &$seen, $depth)
    {
        if ($budget['nodes'] <= 0 || $depth > 6) {
            return '[capture limit]';
        }
        $budget['nodes']--;
        if ($value === null || is_bool($value) || is_int($value) || is_float($value)) {
            return $value;
        }
        if (is_string($value)) {
            $cut = substr($value, 0, max(0, min(strlen($value), 4096, $budget['text'])));
            $budget['text'] -= strlen($cut);
            return $cut;
        }
        if (is_resource($value) || gettype($value) === 'resource (closed)') {
            return '[resource ' . @get_resource_type($value) . ']';
        }
        if (is_object($value)) {
            $hash = spl_object_id($value);
            if (isset($seen[$hash])) {
                return '[reference ' . $seen[$hash] . ']';
            }
            $seen[$hash] = count($seen) + 1;
            return ['class' => get_class($value), 'properties' => vqx_members((array) $value, $budget, $seen, $depth)];
        }
        if (is_array($value)) {
            return vqx_members($value, $budget, $seen, $depth);
        }
        return '[' . gettype($value) . ']';
    }

    function vqx_members(array $members, array &$budget, array &$seen, $depth)
    {
        $out = [];
        $count = 0;
        foreach ($members as $name => $member) {
            if ($count >= 64 || $budget['nodes'] <= 0 || $budget['text'] <= 0) {
                $out['...'] = '[capture limit]';
                break;
            }
            $key = str_replace("\0", ':', substr((string) $name, 0, 200));
            $out[$key] = vqx_value($member, $budget, $seen, $depth + 1);
            $count++;
        }
        return (object) $out;
    }

    function vqx_dump(...$values)
    {
        $frame = debug_backtrace(DEBUG_BACKTRACE_IGNORE_ARGS, 1)[0] ?? [];
        $budget = ['nodes' => 512, 'text' => 64000];
        $seen = [];
        $list = [];
        foreach ($values as $value) {
            $list[] = vqx_value($value, $budget, $seen, 1);
        }
        vqx_event('dump', $list, $frame['file'] ?? '', $frame['line'] ?? 0);
    }

    function vqx_query($sql, $milliseconds, $connection = '')
    {
        vqx_event('query', ['sql' => substr((string) $sql, 0, 8192), 'milliseconds' => $milliseconds,
            'connection' => (string) $connection]);
    }

    function vqx_laravel($app)
    {
        $app['events']->listen('Illuminate\Database\Events\QueryExecuted', function ($query) {
            vqx_query($query->sql, $query->time, $query->connectionName);
        });
    }

    $GLOBALS['__vqx_started'] = microtime(true);
    register_shutdown_function(function () {
        if (PHP_SAPI !== 'cli') {
            $uri = $_SERVER['REQUEST_URI'] ?? '';
            $path = is_string($uri) ? parse_url($uri, PHP_URL_PATH) : null;
            vqx_event('request', [
                'method' => (string) ($_SERVER['REQUEST_METHOD'] ?? ''),
                'path' => is_string($path) && $path !== '' ? $path : '/',
                'status' => http_response_code(),
                'milliseconds' => (microtime(true) - $GLOBALS['__vqx_started']) * 1000,
                'peakBytes' => memory_get_peak_usage(true),
            ]);
        }
        $error = error_get_last();
        if (is_array($error) && in_array($error['type'], [E_ERROR, E_PARSE, E_CORE_ERROR, E_COMPILE_ERROR], true)) {
            vqx_event('exception', ['message' => substr((string) $error['message'], 0, 8192)],
                $error['file'] ?? '', $error['line'] ?? 0);
        }
    });
}
