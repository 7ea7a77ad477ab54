<?php
echo "Laravel skeleton\n";
