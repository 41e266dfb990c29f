// The script environment's own modules: "util" (format, inspect) and
// "console". Evaluated once per script global, on the first access of
// `console` or of a built-in module through `require`; the completion value
// is a function that the engine calls with its one native helper:
//   write(text)            one console line to standard error
// The engine writes the line date-time prefixed, escaped and within the
// evaluation's output limit; `require` itself is the engine's, so that no
// file is ever read by code a script can reach.
// The formatting follows the "util" module of the common server-side runtime
// closely enough that log lines read the same.
(function (natives) {
  'use strict';

  var kMaxArrayLength = 100;
  var kBreakLength = 80;
  var kDepth = 2;
  var kCompact = 3;

  var identifierRe = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

  function quote(s) {
    var q = "'";
    if (s.indexOf("'") !== -1) {
      if (s.indexOf('"') === -1) q = '"';
      else if (s.indexOf('`') === -1 && s.indexOf('${') === -1) q = '`';
    }
    var out = q;
    for (var i = 0; i < s.length; i++) {
      var ch = s[i];
      var code = s.charCodeAt(i);
      if (ch === q || ch === '\\') out += '\\' + ch;
      else if (ch === '\n') out += '\\n';
      else if (ch === '\t') out += '\\t';
      else if (ch === '\r') out += '\\r';
      else if (ch === '\b') out += '\\b';
      else if (ch === '\f') out += '\\f';
      else if (ch === '\v') out += '\\v';
      else if (code < 0x20 || code === 0x7f) out += '\\x' + (code < 16 ? '0' : '') + code.toString(16).toUpperCase();
      else out += ch;
    }
    return out + q;
  }

  function formatNumber(n) {
    return Object.is(n, -0) ? '-0' : String(n);
  }

  function formatPrimitive(v) {
    switch (typeof v) {
      case 'string': return quote(v);
      case 'number': return formatNumber(v);
      case 'bigint': return String(v) + 'n';
      case 'symbol': return v.toString();
      default: return String(v);  // boolean, undefined
    }
  }

  function constructorName(obj) {
    var proto = Object.getPrototypeOf(obj);
    while (proto !== null) {
      var desc = Object.getOwnPropertyDescriptor(proto, 'constructor');
      if (desc !== undefined && typeof desc.value === 'function' && desc.value.name !== '') {
        return desc.value.name;
      }
      proto = Object.getPrototypeOf(proto);
    }
    return null;
  }

  function functionBase(fn) {
    var src = Function.prototype.toString.call(fn);
    var isClass = src.slice(0, 5) === 'class' && /^class\b/.test(src);
    var name = fn.name;
    if (isClass) return name ? '[class ' + name + ']' : '[class (anonymous)]';
    var kind = 'Function';
    var ctor = constructorName(fn);
    if (ctor === 'AsyncFunction' || ctor === 'GeneratorFunction' || ctor === 'AsyncGeneratorFunction') kind = ctor;
    return name ? '[' + kind + ': ' + name + ']' : '[' + kind + ' (anonymous)]';
  }

  function formatKey(key) {
    if (typeof key === 'symbol') return '[' + key.toString() + ']';
    return identifierRe.test(key) ? key : quote(key);
  }

  function isBelowBreakLength(ctx, output, start, base) {
    var total = output.length + start;
    if (total + output.length > kBreakLength) return false;
    for (var i = 0; i < output.length; i++) {
      total += output[i].length;
      if (total > kBreakLength) return false;
    }
    return base === '' || base.indexOf('\n') === -1;
  }

  function groupArrayElements(ctx, output, value) {
    var totalLength = 0;
    var maxLength = 0;
    var outputLength = output.length;
    if (ctx.extraEntry) outputLength--;
    var separatorSpace = 2;
    var dataLen = new Array(outputLength);
    for (var i = 0; i < outputLength; i++) {
      var len = output[i].length;
      dataLen[i] = len;
      totalLength += len + separatorSpace;
      if (maxLength < len) maxLength = len;
    }
    var actualMax = maxLength + separatorSpace;
    if (actualMax * 3 + ctx.indentationLvl < kBreakLength &&
        (totalLength / actualMax > 5 || maxLength <= 6)) {
      var averageBias = Math.sqrt(actualMax - totalLength / output.length);
      var biasedMax = Math.max(actualMax - 3 - averageBias, 1);
      var columns = Math.min(
        Math.round(Math.sqrt(2.5 * biasedMax * outputLength) / biasedMax),
        Math.floor((kBreakLength - ctx.indentationLvl) / actualMax),
        kCompact * 4,
        15);
      if (columns <= 1) return output;
      var tmp = [];
      var maxLineLength = [];
      for (var c = 0; c < columns; c++) {
        var lineLength = 0;
        for (var j = c; j < output.length; j += columns) {
          if (dataLen[j] > lineLength) lineLength = dataLen[j];
        }
        maxLineLength.push(lineLength + separatorSpace);
      }
      var padStart = true;
      if (value !== undefined) {
        for (var k = 0; k < output.length; k++) {
          if (typeof value[k] !== 'number' && typeof value[k] !== 'bigint') {
            padStart = false;
            break;
          }
        }
      }
      for (var r = 0; r < outputLength; r += columns) {
        var max = Math.min(r + columns, outputLength);
        var str = '';
        var m = r;
        for (; m < max - 1; m++) {
          var cell = output[m] + ', ';
          str += padStart ? cell.padStart(maxLineLength[m - r], ' ') : cell.padEnd(maxLineLength[m - r], ' ');
        }
        if (padStart) {
          str += output[m].padStart(maxLineLength[m - r] - separatorSpace, ' ');
        } else {
          str += output[m];
        }
        tmp.push(str);
      }
      if (ctx.extraEntry) tmp.push(output[outputLength]);
      output = tmp;
    }
    return output;
  }

  function reduceToSingleString(ctx, output, base, braces, isArray, recurseTimes, value) {
    var entries = output.length;
    if (isArray && entries > 6) output = groupArrayElements(ctx, output, value);
    if (ctx.currentDepth - recurseTimes < kCompact && entries === output.length) {
      var start = output.length + ctx.indentationLvl + braces[0].length + base.length + 10;
      if (isBelowBreakLength(ctx, output, start, base)) {
        var joined = output.join(', ');
        if (joined.indexOf('\n') === -1) {
          return (base ? base + ' ' : '') + braces[0] + ' ' + joined + ' ' + braces[1];
        }
      }
    }
    var indentation = '\n' + ' '.repeat(ctx.indentationLvl);
    return (base ? base + ' ' : '') + braces[0] + indentation + '  ' +
      output.join(',' + indentation + '  ') + indentation + braces[1];
  }

  function formatValue(ctx, value, recurseTimes, nested) {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
      return formatPrimitive(value);
    }
    var seenAt = ctx.seen.indexOf(value);
    if (seenAt !== -1) {
      var index = ctx.circular.get(value);
      if (index === undefined) {
        index = ctx.circular.size + 1;
        ctx.circular.set(value, index);
      }
      return '[Circular *' + index + ']';
    }
    return formatRaw(ctx, value, recurseTimes);
  }

  function formatRaw(ctx, value, recurseTimes) {
    var keys = Object.keys(value);
    var base = '';
    var braces;
    var isArray = false;
    var entriesFn = null;
    var ctor = constructorName(value);
    var prefix = '';

    if (Array.isArray(value)) {
      isArray = true;
      prefix = (ctor !== 'Array' && ctor !== null) ? ctor + '(' + value.length + ') ' : '';
      braces = [prefix + '[', ']'];
      keys = keys.filter(function (k) { return !/^(0|[1-9][0-9]*)$/.test(k) || Number(k) >= value.length; });
      if (value.length === 0 && keys.length === 0) return braces[0] + ']';
      entriesFn = formatArray;
    } else if (value instanceof Map) {
      braces = [(ctor || 'Map') + '(' + value.size + ') {', '}'];
      if (value.size === 0 && keys.length === 0) return braces[0] + '}';
      entriesFn = formatMap;
    } else if (value instanceof Set) {
      braces = [(ctor || 'Set') + '(' + value.size + ') {', '}'];
      if (value.size === 0 && keys.length === 0) return braces[0] + '}';
      entriesFn = formatSet;
    } else if (typeof value === 'function') {
      base = functionBase(value);
      if (keys.length === 0) return base;
      braces = ['{', '}'];
    } else if (value instanceof RegExp) {
      base = RegExp.prototype.toString.call(value);
      if (keys.length === 0) return base;
      braces = ['{', '}'];
    } else if (value instanceof Date) {
      base = isNaN(value.getTime()) ? 'Invalid Date' : value.toISOString();
      if (keys.length === 0) return base;
      braces = ['{', '}'];
    } else if (value instanceof Error) {
      base = formatError(value);
      keys = keys.filter(function (k) { return k !== 'stack' && k !== 'message'; });
      if (keys.length === 0) return base;
      braces = ['{', '}'];
    } else {
      if (ctor === null) prefix = '[Object: null prototype] ';
      else if (ctor !== 'Object') prefix = ctor + ' ';
      braces = [prefix + '{', '}'];
      if (keys.length === 0) return prefix + '{}';
    }

    if (recurseTimes > kDepth) {
      if (isArray) return '[Array]';
      return '[' + (ctor || 'Object') + ']';
    }

    ctx.seen.push(value);
    ctx.currentDepth = recurseTimes;
    var output = [];
    ctx.extraEntry = false;
    if (entriesFn !== null) output = entriesFn(ctx, value, recurseTimes);
    var extra = ctx.extraEntry;
    for (var i = 0; i < keys.length; i++) {
      output.push(formatProperty(ctx, value, recurseTimes, keys[i]));
    }
    ctx.seen.pop();

    var refIndex = ctx.circular.get(value);
    if (refIndex !== undefined) {
      var ref = '<ref *' + refIndex + '>';
      if (base === '') braces[0] = ref + ' ' + braces[0];
      else base = ref + ' ' + base;
    }
    ctx.extraEntry = extra;
    var res = reduceToSingleString(ctx, output, base, braces, isArray, recurseTimes, value);
    ctx.extraEntry = false;
    return res;
  }

  function formatProperty(ctx, value, recurseTimes, key) {
    var desc = Object.getOwnPropertyDescriptor(value, key);
    var str;
    if (desc.value !== undefined || !('get' in desc || 'set' in desc)) {
      ctx.indentationLvl += 2;
      str = formatValue(ctx, desc.value, recurseTimes + 1);
      ctx.indentationLvl -= 2;
    } else if (desc.get !== undefined) {
      str = desc.set !== undefined ? '[Getter/Setter]' : '[Getter]';
    } else {
      str = desc.set !== undefined ? '[Setter]' : 'undefined';
    }
    return formatKey(key) + ': ' + str;
  }

  function formatArray(ctx, value, recurseTimes) {
    var output = [];
    var len = value.length;
    var shown = Math.min(len, kMaxArrayLength);
    var holes = 0;
    for (var i = 0; i < shown; i++) {
      if (!Object.prototype.hasOwnProperty.call(value, i)) {
        holes++;
        continue;
      }
      if (holes > 0) {
        output.push('<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>');
        holes = 0;
      }
      ctx.indentationLvl += 2;
      output.push(formatValue(ctx, value[i], recurseTimes + 1));
      ctx.indentationLvl -= 2;
    }
    if (holes > 0) output.push('<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>');
    if (len > shown) {
      var more = len - shown;
      output.push('... ' + more + ' more item' + (more > 1 ? 's' : ''));
      ctx.extraEntry = true;
    }
    return output;
  }

  function formatMap(ctx, value, recurseTimes) {
    var output = [];
    ctx.indentationLvl += 2;
    value.forEach(function (v, k) {
      output.push(formatValue(ctx, k, recurseTimes + 1) + ' => ' + formatValue(ctx, v, recurseTimes + 1));
    });
    ctx.indentationLvl -= 2;
    return output;
  }

  function formatSet(ctx, value, recurseTimes) {
    var output = [];
    ctx.indentationLvl += 2;
    value.forEach(function (v) { output.push(formatValue(ctx, v, recurseTimes + 1)); });
    ctx.indentationLvl -= 2;
    return output;
  }

  function formatError(err) {
    var head = Error.prototype.toString.call(err);
    var stack = typeof err.stack === 'string' ? err.stack : '';
    var frames = stack.split('\n').filter(function (l) { return l !== ''; });
    if (frames.length === 0) return head;
    return head + '\n' + frames.map(function (f) {
      var at = f.indexOf('@');
      var fn = at > 0 ? f.slice(0, at) : '';
      var where = at >= 0 ? f.slice(at + 1) : f;
      return '    at ' + (fn ? fn + ' (' + where + ')' : where);
    }).join('\n');
  }

  function inspect(value) {
    var ctx = { seen: [], circular: new Map(), indentationLvl: 0, currentDepth: 0, extraEntry: false };
    return formatValue(ctx, value, 0);
  }

  function formatWithOptions(args) {
    var first = args[0];
    var a = 0;
    var str = '';
    var join = '';
    if (typeof first === 'string') {
      if (args.length === 1) return first;
      var lastPos = 0;
      var tempStr;
      for (var i = 0; i < first.length - 1; i++) {
        if (first.charCodeAt(i) !== 37) continue;  // '%'
        var next = first.charCodeAt(++i);
        if (a + 1 !== args.length) {
          switch (next) {
            case 115: {  // 's'
              var arg = args[++a];
              if (typeof arg === 'number') tempStr = formatNumber(arg);
              else if (typeof arg === 'bigint') tempStr = String(arg) + 'n';
              else if (typeof arg !== 'object' || arg === null) tempStr = String(arg);
              else tempStr = inspect(arg);
              break;
            }
            case 106:  // 'j'
              try {
                tempStr = JSON.stringify(args[++a]);
              } catch (e) {
                tempStr = '[Circular]';
              }
              break;
            case 100: {  // 'd'
              var n = args[++a];
              if (typeof n === 'bigint') tempStr = String(n) + 'n';
              else if (typeof n === 'symbol') tempStr = 'NaN';
              else tempStr = formatNumber(Number(n));
              break;
            }
            case 79:  // 'O'
            case 111:  // 'o'
              tempStr = inspect(args[++a]);
              break;
            case 105: {  // 'i'
              var iv = args[++a];
              if (typeof iv === 'bigint') tempStr = String(iv) + 'n';
              else if (typeof iv === 'symbol') tempStr = 'NaN';
              else tempStr = formatNumber(parseInt(iv));
              break;
            }
            case 102: {  // 'f'
              var fv = args[++a];
              tempStr = typeof fv === 'symbol' ? 'NaN' : formatNumber(parseFloat(fv));
              break;
            }
            case 99:  // 'c'
              a += 1;
              tempStr = '';
              break;
            case 37:  // '%'
              str += first.slice(lastPos, i);
              lastPos = i + 1;
              continue;
            default:
              continue;
          }
          if (lastPos !== i - 1) str += first.slice(lastPos, i - 1);
          str += tempStr;
          lastPos = i + 1;
        } else if (next === 37) {
          str += first.slice(lastPos, i);
          lastPos = i + 1;
        }
      }
      if (lastPos !== 0) {
        a++;
        join = ' ';
        if (lastPos < first.length) str += first.slice(lastPos);
      }
    }
    while (a < args.length) {
      var value = args[a];
      str += join;
      str += typeof value !== 'string' ? inspect(value) : value;
      join = ' ';
      a++;
    }
    return str;
  }

  var util = {
    format: function format() { return formatWithOptions(Array.prototype.slice.call(arguments)); },
    inspect: function (value) { return inspect(value); },
  };

  function writer() {
    return function () { natives.write(formatWithOptions(Array.prototype.slice.call(arguments))); };
  }
  var console = { log: writer(), info: writer(), warn: writer(), error: writer(), debug: writer() };

  return { console: console, util: util };
})
