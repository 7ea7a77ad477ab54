<?php
// Builds a stand-in Composer PHAR whose create-project copies the skeleton
// directory it carries into the target directory and logs its arguments
// there. usage: php -d phar.readonly=0 fake-composer.php OUT.phar SKELETON VARIANT
// VARIANT: full; no-manifest (no package-lock.json, and a build that writes
// nothing); branch (a branch name as the framework's version).
[$self, $out, $skeleton, $variant] = $argv;
$phar = new Phar($out);
$files = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($skeleton, FilesystemIterator::SKIP_DOTS));
foreach ($files as $file) {
  $rel = substr($file->getPathname(), strlen($skeleton) + 1);
  $data = file_get_contents($file->getPathname());
  if ($variant === 'no-manifest' && $rel === 'package-lock.json') continue;
  if ($variant === 'no-manifest' && $rel === 'build.js') $data = "// builds nothing\n";
  if ($variant === 'branch' && $rel === 'vendor/composer/installed.json') $data = str_replace('v11.9.2', 'dev-master', $data);
  $phar->addFromString('skeleton/' . $rel, $data);
}
$phar->addFromString('main.php', <<<'PHP'
<?php
$args = array_slice($argv, 1);
if (($args[0] ?? '') !== 'create-project') { fwrite(STDERR, "unsupported command\n"); exit(1); }
$dest = end($args);
$base = 'phar://' . Phar::running(false) . '/skeleton';
$files = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($base, FilesystemIterator::SKIP_DOTS));
foreach ($files as $file) {
  $rel = substr($file->getPathname(), strlen($base) + 1);
  if (!is_dir(dirname("$dest/$rel"))) mkdir(dirname("$dest/$rel"), 0755, true);
  copy($file->getPathname(), "$dest/$rel");
}
file_put_contents("$dest/composer-arguments.json", json_encode($args));
echo "Installing laravel/laravel\n";
PHP);
$phar->setStub('<?php Phar::mapPhar("composer.phar"); require "phar://composer.phar/main.php"; __HALT_COMPILER();');
