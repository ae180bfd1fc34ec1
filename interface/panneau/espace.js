// Space, storage and mirror lines.
'use strict';

function direMiroir() {}
function direPlace() {}
function direStockage() {}
function direCanari() {}
