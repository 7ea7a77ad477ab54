<?php
// A stand-in for WP-CLI, served as its release file and run by PHP as a
// script. It logs its arguments in the project, reads the administrator
// password from standard input for --prompt=admin_password, takes the
// database settings from wp-config.php as text (without loading the
// application) and, through PDO MySQL, creates the tables "core install"
// would; "core is-installed" succeeds only when they exist.
$args = array_slice($argv, 1);
$path = null;
$opts = [];
$words = [];
foreach ($args as $a) {
  if (preg_match('/^--([a-z_-]+)(?:=(.*))?$/s', $a, $m)) {
    $opts[$m[1]] = $m[2] ?? true;
  } else {
    $words[] = $a;
  }
}
$path = $opts['path'] ?? null;
if ($path === null) { fwrite(STDERR, "no --path\n"); exit(1); }
file_put_contents("$path/wp-cli-arguments.log", json_encode($args) . "\n", FILE_APPEND);
$config = file_get_contents("$path/wp-config.php");
$define = function ($name) use ($config) {
  if (!preg_match("/^define\\('" . $name . "', '((?:[^'\\\\]|\\\\.)*)'\\);$/m", $config, $m)) return null;
  return stripcslashes($m[1]);
};
[$host, $port] = explode(':', $define('DB_HOST'));
try {
  $pdo = new PDO("mysql:host=$host;port=$port;dbname=" . $define('DB_NAME') . ";charset=utf8mb4",
                 $define('DB_USER'), $define('DB_PASSWORD'), [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
} catch (Throwable $e) {
  fwrite(STDERR, "cannot connect\n");
  exit(1);
}
if ($words === ['core', 'install']) {
  if (($opts['prompt'] ?? '') !== 'admin_password') exit(1);
  $password = rtrim(fgets(STDIN), "\n");
  if ($password === '') exit(1);
  $pdo->exec('CREATE TABLE wp_options (option_name VARCHAR(191) PRIMARY KEY, option_value LONGTEXT)');
  $pdo->exec('CREATE TABLE wp_users (user_login VARCHAR(60) PRIMARY KEY, user_pass VARCHAR(255), user_email VARCHAR(100))');
  $pdo->prepare('INSERT INTO wp_options VALUES (?, ?), (?, ?)')
      ->execute(['siteurl', $opts['url'], 'blogname', $opts['title']]);
  $pdo->prepare('INSERT INTO wp_users VALUES (?, ?, ?)')
      ->execute([$opts['admin_user'], password_hash($password, PASSWORD_DEFAULT), $opts['admin_email']]);
  echo "Success: WordPress installed successfully.\n";
  exit(0);
}
if ($words === ['core', 'is-installed']) {
  $n = $pdo->query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()
                    AND table_name IN ('wp_options', 'wp_users')")->fetchColumn();
  exit((int)$n === 2 ? 0 : 1);
}
exit(1);
