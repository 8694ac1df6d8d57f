// Live map view: draws each render state from /events with the shared design from /design.json.
"use strict";

(function () {
  const SVGNS = "http://www.w3.org/2000/svg";
  const MAX_TIMINGS = 20000;
  // Every drawing loop is bounded by a count, whatever numbers a state holds.
  const MAX_GRID_LINES = 200;
  const MAX_STEP_DOUBLINGS = 64;
  const MAX_TILES = 256;
  const MAX_LATITUDE = 85.0511287798;  // where the square tiles end
  // Every request carries the token the page itself was fetched with.
  const TOKEN = new URL(document.currentScript.src).searchParams.get("token") || "";
  const withToken = (path) => path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(TOKEN);
  const $ = (id) => document.getElementById(id);
  const nowMs = () => performance.timeOrigin + performance.now();
  const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

  // Read by the browser test and the latency benchmark.
  const view = (window.mapview = {
    design: null,
    lastState: null,
    drawnSeq: 0,
    held: false,
    lastStreamed: null,
    connected: false,
    mode: "north",
    // "follow": around the car; "overview": the whole route.
    view: "follow",
    status: "",
    trail: [],
    trailFor: null,
    trailAt: null,
    // performance.now() of the first state of an arrival, and the zoom the map keeps meanwhile.
    arrivedAt: null,
    arrivalZoom: null,
    lastZoom: null,
    // One entry per received state: seq, publishedMs, receivedMs, drawnMs, paintedMs
    // (ms since the epoch; painted is the start of the frame after the one drawn).
    timings: [],
  });
  let design = null;

  // ---- Rules shared with mapdesign.py: keep the two in step (the browser test compares them).

  const known = (value, most) => typeof value === "number" && value >= 0 && value <= most;

  function formatDistance(metres) {
    if (!known(metres, design.maxDistanceM)) return "";
    for (const [limit, step, unit, decimals] of design.distanceRows) {
      const rounded = Math.floor(metres / step + 0.5) * step;
      if (limit === null || rounded < limit) {
        return unit === "km" ? (rounded / 1000).toFixed(decimals) + " km" : rounded.toFixed(0) + " m";
      }
    }
    throw new Error("the last distance row has no limit");
  }

  function formatSpeed(mps) {
    if (!known(mps, design.maxSpeedMps)) return "";
    return Math.floor(mps * 3.6 + 0.5).toFixed(0) + " km/h";
  }

  function instruction(type, direction) {
    const words = own(design.directionWords, String(direction)) ? design.directionWords[String(direction)] : "";
    const table = design.instructions;
    const pick = (key) => (own(table, key) ? table[key] : "");
    const text =
      pick(type + ":" + direction) || pick("*:" + direction) || pick(type) ||
      type.slice(0, 1).toUpperCase() + type.slice(1) + " {dir}";
    return text.split("{dir}").join(words).split(/\s+/).filter(Boolean).join(" ");
  }

  function iconName(type, direction) {
    if (own(design.iconByType, type)) return design.iconByType[type];
    return own(design.iconByDirection, String(direction)) ? design.iconByDirection[String(direction)] : "straight";
  }

  function metresPerPixel(zoom, latitude) {
    return (design.earthCircumferenceM * Math.cos((latitude * Math.PI) / 180)) / (design.tilePx * Math.pow(2, zoom));
  }

  function routeSplit(route, position) {
    if (!position || route.length < 2) return [[], route];
    const k = Math.cos((position[0] * Math.PI) / 180);
    const M = design.mPerDegLat;
    const xy = (p) => [(p[1] - position[1]) * k * M, (p[0] - position[0]) * M];
    let best = null;
    for (let i = 0; i < route.length - 1; i++) {
      const [ax, ay] = xy(route[i]);
      const [bx, by] = xy(route[i + 1]);
      const dx = bx - ax, dy = by - ay;
      const ll = dx * dx + dy * dy;
      const t = ll === 0 ? 0 : Math.max(0, Math.min(1, -(ax * dx + ay * dy) / ll));
      const d = Math.hypot(ax + t * dx, ay + t * dy);
      if (best === null || d < best[0] - 1e-9) best = [d, i, t];
    }
    const [d, i, t] = best;
    if (d > design.offRouteM) return [[], route];
    const a = route[i], b = route[i + 1];
    const foot = [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];
    const rest = t < 1 ? route.slice(i + 1) : route.slice(i + 2);
    return [route.slice(0, i + 1).concat([foot]), [position].concat(rest)];
  }

  view.rules = { formatDistance, formatSpeed, instruction, iconName, metresPerPixel, routeSplit };

  // ---- Page-only texts: the trip line

  function formatDuration(seconds) {
    if (typeof seconds !== "number" || !isFinite(seconds) || seconds < 0) return "";
    const minutes = Math.max(1, Math.round(seconds / 60));
    if (minutes < 60) return minutes + " min";
    const hours = Math.floor(minutes / 60);
    return hours < 100 ? hours + " h " + String(minutes % 60).padStart(2, "0") + " min" : "";
  }

  function arrivalClock(seconds) {
    if (typeof seconds !== "number" || !isFinite(seconds) || seconds < 0 || seconds > 8.64e7) return "";
    const at = new Date(Date.now() + seconds * 1000);
    return String(at.getHours()).padStart(2, "0") + ":" + String(at.getMinutes()).padStart(2, "0");
  }

  function tripText(state) {
    const clock = arrivalClock(state.timeRemaining);
    return [clock && "arrive " + clock, formatDuration(state.timeRemaining), formatDistance(state.distanceRemaining)]
      .filter(Boolean).join(" \u00b7 ");
  }

  view.rules.tripText = tripText;

  // ---- Drawing

  function pts(list) {
    return list.map((p) => p[0].toFixed(1) + "," + p[1].toFixed(1)).join(" ");
  }

  function setAttrs(el, attrs) {
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  }

  function show(el, on) {
    el.setAttribute("visibility", on ? "visible" : "hidden");
  }

  function drawIcon(name) {
    const box = $("banner-icon");
    if (box.getAttribute("data-icon") === name) return;
    box.replaceChildren();
    const icon = design.icons[name] || design.icons.straight;
    const c = design.colours.bannerText;
    for (const line of icon.lines) {
      const el = document.createElementNS(SVGNS, "polyline");
      setAttrs(el, { points: line.map((p) => p.join(",")).join(" "), fill: "none", stroke: c,
        "stroke-width": design.sizes.iconStroke, "stroke-linecap": "round", "stroke-linejoin": "round" });
      box.appendChild(el);
    }
    for (const head of icon.heads) {
      const el = document.createElementNS(SVGNS, "polygon");
      setAttrs(el, { points: head.map((p) => p.join(",")).join(" "), fill: c, stroke: c,
        "stroke-width": 1, "stroke-linejoin": "round" });
      box.appendChild(el);
    }
    box.setAttribute("data-icon", name);
  }

  function niceScale(mpp) {
    let best = null;
    for (const m of [5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000]) {
      if (m / mpp <= 120) best = m;
    }
    return best || 5;
  }

  function setupStatic() {
    const col = design.colours, size = design.sizes;
    for (const [k, v] of Object.entries(col)) document.documentElement.style.setProperty("--" + k, v);
    setAttrs($("route-behind"), { stroke: col.routeBehind, "stroke-width": size.routeBehindWidth });
    setAttrs($("trail"), { stroke: col.trail, "stroke-width": size.trailWidth, "stroke-dasharray": size.trailDash.join(" ") });
    setAttrs($("route-casing"), { stroke: col.routeCasing, "stroke-width": size.routeCasingWidth });
    setAttrs($("route-ahead"), { stroke: col.routeAhead, "stroke-width": size.routeWidth });
    setAttrs($("destination-leader"), { stroke: col.destinationPole, "stroke-width": 1.5 });
    setAttrs($("destination-pole"), { stroke: col.destinationPole, "stroke-width": 3 });
    setAttrs($("destination-flag"), { fill: col.destination });
    setAttrs($("destination-dot"), { fill: col.destination, stroke: col.maneuverEdge, "stroke-width": 2 });
    setAttrs($("halo"), { r: size.haloRadius, fill: col.halo, "fill-opacity": size.haloOpacity });
    setAttrs($("maneuver"), { r: size.maneuverRadius, fill: col.maneuver, stroke: col.maneuverEdge, "stroke-width": size.maneuverEdge });
    setAttrs($("maneuver-ring"), { r: size.maneuverRingRadius, fill: "none", stroke: col.maneuver, "stroke-width": size.maneuverRingWidth });
    setAttrs($("vehicle"), { points: size.vehicle.map((p) => p.join(",")).join(" "), fill: col.vehicle,
      stroke: col.vehicleEdge, "stroke-width": size.vehicleEdge, "stroke-linejoin": "round" });
    document.body.style.background = col.land;
  }

  // A place on the earth, or null: no number outside its range is ever drawn.
  function place(lat, lon) {
    const ok = (v, limit) => typeof v === "number" && isFinite(v) && Math.abs(v) <= limit;
    return ok(lat, 90) && ok(lon, 180) ? [lat, lon] : null;
  }

  function coords(state) {
    const route = [];
    for (const p of Array.isArray(state.routePolylineSimplified) ? state.routePolylineSimplified : []) {
      const q = p && typeof p === "object" ? place(p.latitude, p.longitude) : null;
      if (q) route.push(q);
    }
    const pos = state.active === true ? place(state.currentLatitude, state.currentLongitude) : null;
    const dest = state.destinationLatitude || state.destinationLongitude
      ? place(state.destinationLatitude, state.destinationLongitude) : null;
    let man = state.nextManeuverType && (state.nextManeuverLatitude || state.nextManeuverLongitude)
      ? place(state.nextManeuverLatitude, state.nextManeuverLongitude) : null;
    // On arrival the flag alone marks the place.
    if (man && dest && Math.hypot(man[0] - dest[0], man[1] - dest[1]) < 1e-6) man = null;
    return { route, pos, dest, man };
  }

  function metresBetween(a, b) {
    const k = Math.cos((a[0] * Math.PI) / 180);
    return Math.hypot((b[1] - a[1]) * k, b[0] - a[0]) * design.mPerDegLat;
  }

  // The trail of this drive: it starts anew for another destination, after an arrival, and
  // when the vehicle moves farther between two states than a car could (a new drive).
  function addTrail(pos, dest, restart) {
    const key = dest ? dest.join(",") : "";
    const now = performance.now();
    const last = view.trail[view.trail.length - 1];
    if (!restart && last && view.trailAt !== null) {
      const metres = metresBetween(last, pos);
      restart = metres > design.trailJumpM && metres > (design.trailJumpMps * (now - view.trailAt)) / 1000;
    }
    if (restart || view.trailFor !== key) {
      view.trail = [];
      view.trailFor = key;
    }
    view.trailAt = now;
    const newest = view.trail[view.trail.length - 1];
    if (!newest || newest[0] !== pos[0] || newest[1] !== pos[1]) view.trail.push(pos);
    if (view.trail.length > design.maxTrailPoints) view.trail.splice(0, view.trail.length - design.maxTrailPoints);
  }

  // Arrived: an "arrive" maneuver within arrivedM. Returns whether this state ends an arrival.
  function followArrival(state) {
    const arrived = state.active === true && state.nextManeuverType === "arrive" &&
      typeof state.nextManeuverDistance === "number" && state.nextManeuverDistance <= design.arrivedM;
    const ended = !arrived && view.arrivedAt !== null;
    if (arrived && view.arrivedAt === null) {
      view.arrivedAt = performance.now();
      view.arrivalZoom = view.lastZoom;
    } else if (!arrived) {
      view.arrivedAt = null;
      view.arrivalZoom = null;
    }
    return ended;
  }

  // Breakpoints as in map.css: upright phones have the banner across the top, phones on their
  // side have it as a panel at the left; the vehicle goes into the map that is left.
  const NARROW = "(max-width: 599px)", LOW = "(max-height: 499px)";

  const shownBox = (el) => {
    if (!el || el.closest("[hidden]")) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? r : null;
  };

  function mapArea(W, H) {
    const area = { left: 0, top: 0, right: W, bottom: H };
    const r = shownBox($("banner"));
    if (r) {
      if (window.matchMedia(LOW).matches) area.left = Math.min(r.right, W * 0.6);
      else if (window.matchMedia(NARROW).matches) area.top = Math.min(r.bottom, H * 0.5);
    }
    return area;
  }

  // The part of the map no panel covers: what must stay in view is kept in here.
  function freeArea(W, H) {
    const area = mapArea(W, H);
    const low = window.matchMedia(LOW).matches;
    for (const id of ["banner", "controls"]) {
      const r = shownBox($(id));
      if (r && !(low && id === "banner")) area.top = Math.max(area.top, Math.min(r.bottom, H * 0.5));
    }
    for (const id of ["speed", "gps-lost", "trip", "scale", "attribution"]) {
      const r = shownBox($(id));
      if (r) area.bottom = Math.min(area.bottom, Math.max(r.top, H * 0.5));
    }
    return area;
  }

  // Sets a line's text and makes its face smaller, down to 60 %, until the text fits its width;
  // a line allowed to wrap (a street name) takes a second line rather than losing its end.
  function fitLine(el, text, wrap) {
    const key = text + "|" + window.innerWidth + "|" + window.innerHeight;
    if (el.textContent === text && el.getAttribute("data-fit") === key) return;
    el.textContent = text;
    el.style.fontSize = "";
    el.classList.remove("wrap");
    el.removeAttribute("data-fit");
    if (el.offsetParent === null) return;  // not laid out: fitted when next drawn shown
    el.setAttribute("data-fit", key);
    const full = parseFloat(getComputedStyle(el).fontSize);
    let size = full;
    for (let i = 0; i < 40 && el.scrollWidth > el.clientWidth && size > full * 0.6; i++) {
      size -= 1;
      el.style.fontSize = size + "px";
    }
    if (wrap && el.scrollWidth > el.clientWidth) {
      // Two lines of a readable face read better than one too small to.
      el.classList.add("wrap");
      el.style.fontSize = full * 0.8 + "px";
    }
  }

  // Rotated offset of p from `from`, in metres, x right and y down on the screen.
  function offsetM(p, from, cos, sin) {
    const k = Math.cos((from[0] * Math.PI) / 180), M = design.mPerDegLat;
    const x = (p[1] - from[1]) * k * M, y = -(p[0] - from[0]) * M;
    return [x * cos - y * sin, x * sin + y * cos];
  }

  function zoomFor(mpp, latitude) {
    return Math.log2((design.earthCircumferenceM * Math.cos((latitude * Math.PI) / 180)) / (design.tilePx * mpp));
  }

  // The first `metres` of a line, cut where that length ends.
  function lineWithin(line, metres) {
    const out = line.slice(0, 1);
    let left = metres;
    for (let i = 1; i < line.length; i++) {
      const a = line[i - 1], b = line[i], d = metresBetween(a, b);
      if (d > left) {
        const t = d > 0 ? left / d : 0;
        out.push([a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t]);
        break;
      }
      left -= d;
      out.push(b);
    }
    return out;
  }

  // How far each kind of mark reaches from its point: [left, up, right, down] in pixels.
  function reach(kind) {
    const s = design.sizes;
    if (kind === "flag") return [8, s.flagPole + 2, 26, 8];
    if (kind === "maneuver") return Array(4).fill(s.maneuverRadius + s.maneuverEdge + 2);
    if (kind === "vehicle") return Array(4).fill(s.haloRadius);
    return Array(4).fill(s.routeCasingWidth / 2 + 2);
  }

  // The largest scale (pixels per metre) at which every mark, seen from the anchor, stays in
  // the area; Infinity when nothing limits it.
  function fitScale(marks, from, ox, oy, area, cos, sin) {
    let s = Infinity;
    for (const [p, kind] of marks) {
      const [x, y] = offsetM(p, from, cos, sin);
      const [l, t, r, b] = reach(kind);
      const room = [[x, area.right - r - ox, ox - area.left - l], [y, area.bottom - b - oy, oy - area.top - t]];
      for (const [d, after, before] of room) {
        const space = d > 0 ? after : before;
        if (Math.abs(d) > 1e-9 && space > 0) s = Math.min(s, space / Math.abs(d));
      }
    }
    return s;
  }

  // Where the map looks and how close: following the car, or the whole route (also when there
  // is no position).
  function viewFrame(W, H, marks, pos, hint, cos, sin, headingUp) {
    if (pos && view.view === "follow") {
      const area = mapArea(W, H);
      const ox = (area.left + area.right) / 2;
      // Heading up, the road ahead is above the vehicle: it sits low in the map, leaving room.
      const oy = headingUp ? area.top + (area.bottom - area.top) * 0.7 : (area.top + area.bottom) / 2;
      const s = fitScale(marks, pos, ox, oy, freeArea(W, H), cos, sin);
      const zoom = isFinite(s) ? Math.min(hint, zoomFor(1 / s, pos[0])) : hint;
      return { centre: pos, zoom: Math.max(1, zoom), ox, oy };
    }
    const area = freeArea(W, H);
    const ox = (area.left + area.right) / 2, oy = (area.top + area.bottom) / 2;
    if (!marks.length) return { centre: view.trail[view.trail.length - 1] || [0, 0], zoom: hint, ox, oy };
    const ref = marks[0][0];
    let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    for (const [p] of marks) {
      const [x, y] = offsetM(p, ref, cos, sin);
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
    // Back from the middle of the box on the screen to a place on the earth.
    const mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
    const e = mx * cos + my * sin, n = -(-mx * sin + my * cos);
    const k = Math.cos((ref[0] * Math.PI) / 180);
    const centre = [ref[0] + n / design.mPerDegLat, ref[1] + e / (k * design.mPerDegLat)];
    const s = fitScale(marks, centre, ox, oy, area, cos, sin);
    const zoom = isFinite(s) ? Math.min(design.overviewMaxZoom, zoomFor(1 / s, centre[0])) : hint;
    return { centre, zoom: Math.max(1, zoom), ox, oy };
  }

  function draw(state) {
    const W = window.innerWidth, H = window.innerHeight;
    const { route, pos, dest, man } = coords(state);
    const arrivalEnded = followArrival(state);
    if (pos) addTrail(pos, dest, arrivalEnded);
    drawPanels(state);
    view.lastState = state;
    showPanels();
    $("scale").hidden = false;
    const headingUp = view.mode === "heading" && pos !== null;
    const bearing = typeof state.bearingDeg === "number" && isFinite(state.bearingDeg) ? state.bearingDeg : 0;
    const theta = headingUp ? (-bearing * Math.PI) / 180 : 0;
    const cos = Math.cos(theta), sin = Math.sin(theta);
    let hint = typeof state.zoomHint === "number" && isFinite(state.zoomHint) ? Math.max(1, Math.min(22, state.zoomHint)) : 16.8;
    // After an arrival the map stays as close as it was.
    const parked = view.arrivedAt !== null && view.arrivalZoom !== null;
    if (parked) hint = view.arrivalZoom;
    const [behind, ahead] = routeSplit(route, pos);
    let marks;
    if (pos && view.view === "follow") {
      // The route ahead for a while, and the maneuver and the destination when that near.
      const near = (p) => p && metresBetween(pos, p) <= design.followAheadM;
      marks = parked ? [] : lineWithin(ahead, design.followAheadM).map((p) => [p, "route"]);
      if (!parked && near(man)) marks.push([man, "maneuver"]);
      if (!parked && near(dest)) marks.push([dest, "flag"]);
    } else {
      marks = route.map((p) => [p, "route"]);
      for (const [p, kind] of [[dest, "flag"], [man, "maneuver"], [pos, "vehicle"]]) if (p) marks.push([p, kind]);
    }
    const { centre, zoom, ox, oy } = viewFrame(W, H, marks, pos, hint, cos, sin, headingUp);
    if (!parked) view.lastZoom = zoom;
    view.zoom = zoom;
    const mpp = metresPerPixel(zoom, centre[0]);
    const k = Math.cos((centre[0] * Math.PI) / 180), M = design.mPerDegLat;
    const fromMetres = (e, n) => {
      const x = e / mpp, y = -n / mpp;
      return [ox + x * cos - y * sin, oy + x * sin + y * cos];
    };
    const project = (p) => fromMetres((p[1] - centre[1]) * k * M, (p[0] - centre[0]) * M);
    view.frame = { centre, zoom, ox, oy, theta, mpp };

    // Street grid at fixed places, so that movement shows even off the route (and under tiles
    // that have not come).
    const grid = $("grid");
    grid.replaceChildren();
    let step = design.sizes.gridStepM;
    const range = (Math.hypot(W, H) / 2 + Math.hypot(W / 2 - ox, H / 2 - oy)) * mpp;
    for (let i = 0; i < MAX_STEP_DOUBLINGS && range / step > 40; i++) step *= 2;
    const e0 = centre[1] * k * M, n0 = centre[0] * M;
    // Lines at first + i * step: a count, never a sum that can stop growing.
    const lines = (middle) => {
      const first = Math.floor((middle - range) / step) * step;
      const out = [];
      for (let i = 0; i < MAX_GRID_LINES; i++) {
        const g = first + i * step;
        if (!(g <= middle + range)) break;
        out.push(g - middle);
      }
      return out;
    };
    for (const x of lines(e0)) grid.appendChild(gridLine(fromMetres(x, -range), fromMetres(x, range)));
    for (const y of lines(n0)) grid.appendChild(gridLine(fromMetres(-range, y), fromMetres(range, y)));
    drawTiles(W, H, centre, zoom, mpp, ox, oy, theta, project);

    $("route-behind").setAttribute("points", behind.length >= 2 ? pts(behind.map(project)) : "");
    $("trail").setAttribute("points", view.trail.length >= 2 ? pts(view.trail.map(project)) : "");
    const aheadPts = ahead.length >= 2 ? pts(ahead.map(project)) : "";
    $("route-casing").setAttribute("points", aheadPts);
    $("route-ahead").setAttribute("points", aheadPts);

    const V = pos ? project(pos) : null;
    if (dest) {
      const D = project(dest);
      const size = design.sizes;
      let A = D, pole = size.flagPole;
      if (V && parked) {
        // Parked there: the flag stands at the car, not beside it as if still ahead.
        A = V;
        pole = size.arrivalFlagPole;
      } else if (V && Math.hypot(D[0] - V[0], D[1] - V[1]) < size.flagClearance) {
        A = [V[0] + size.flagOffset[0], V[1] + size.flagOffset[1]];
      }
      const top = A[1] - pole;
      setAttrs($("destination-leader"), { x1: D[0], y1: D[1], x2: A[0], y2: A[1] });
      show($("destination-leader"), A !== D && A !== V);
      setAttrs($("destination-pole"), { x1: A[0], y1: A[1], x2: A[0], y2: top });
      $("destination-flag").setAttribute("points", pts([[A[0], top], [A[0] + 22, top + 7], [A[0], top + 14]]));
      setAttrs($("destination-dot"), { cx: A[0], cy: A[1] });
      show($("destination-dot"), A !== V);
      show($("destination"), true);
    } else {
      show($("destination"), false);
      show($("destination-leader"), false);
    }
    const lost = view.gpsLostWanted;
    $("vehicle").setAttribute("fill", lost ? design.colours.vehicleLost : design.colours.vehicle);
    if (V) {
      setAttrs($("halo"), { cx: V[0], cy: V[1] });
      $("vehicle").setAttribute("transform", "translate(" + V[0].toFixed(1) + " " + V[1].toFixed(1) + ") rotate(" + (bearing + (theta * 180) / Math.PI).toFixed(2) + ")");
    }
    show($("halo"), V !== null && !lost);
    show($("vehicle"), V !== null);
    let ring = false;
    if (man) {
      const P = project(man);
      const size = design.sizes;
      ring = V !== null && Math.hypot(P[0] - V[0], P[1] - V[1]) < size.maneuverRingBelow;
      setAttrs($("maneuver"), { cx: P[0], cy: P[1] });
      if (ring) setAttrs($("maneuver-ring"), { cx: V[0], cy: V[1] });
    }
    show($("maneuver"), man !== null && !ring);
    show($("maneuver-ring"), ring);

    const metres = niceScale(mpp);
    $("scale-bar").style.width = (metres / mpp).toFixed(1) + "px";
    $("scale-label").textContent = metres < 1000 ? metres + " m" : metres / 1000 + " km";
    $("compass").style.transform = "rotate(" + ((theta * 180) / Math.PI).toFixed(2) + "deg)";
    updateStatus();
  }

  // ---- Tiles: XYZ web-map tiles under the route, each placed by its corners on the earth.

  const tileEls = new Map();

  function tileLon(x, n) {
    return (x / n) * 360 - 180;
  }

  function tileLat(y, n) {
    return (Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / n))) * 180) / Math.PI;
  }

  function tileUrl(t, z, x, y) {
    const url = t.url.split("{z}").join(z).split("{x}").join(x).split("{y}").join(y);
    return url.startsWith("/") ? withToken(url) : url;  // the token goes to this server only
  }

  function drawTiles(W, H, centre, zoom, mpp, ox, oy, theta, project) {
    const t = design.tiles;
    const layer = $("tiles");
    if (!t) return;
    const z = Math.max(t.minZoom, Math.min(t.maxZoom, Math.round(zoom)));
    const n = Math.pow(2, z);
    // The screen's corners on the earth, to know which tiles it shows.
    const k = Math.cos((centre[0] * Math.PI) / 180), M = design.mPerDegLat;
    const cos = Math.cos(theta), sin = Math.sin(theta);
    let latMin = Infinity, latMax = -Infinity, lonMin = Infinity, lonMax = -Infinity;
    for (const [sx, sy] of [[0, 0], [W, 0], [0, H], [W, H]]) {
      const dx = sx - ox, dy = sy - oy;
      const x = dx * cos + dy * sin, y = -dx * sin + dy * cos;
      const lat = centre[0] - (y * mpp) / M, lon = centre[1] + (x * mpp) / (k * M);
      latMin = Math.min(latMin, lat); latMax = Math.max(latMax, lat);
      lonMin = Math.min(lonMin, lon); lonMax = Math.max(lonMax, lon);
    }
    const column = (lon) => Math.floor(((Math.max(-180, Math.min(180, lon)) + 180) / 360) * n);
    const row = (lat) => {
      const phi = (Math.max(-MAX_LATITUDE, Math.min(MAX_LATITUDE, lat)) * Math.PI) / 180;
      return Math.floor(((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * n);
    };
    const x0 = Math.max(0, column(lonMin)), x1 = Math.min(n - 1, column(lonMax));
    const y0 = Math.max(0, row(latMax)), y1 = Math.min(n - 1, row(latMin));
    const wanted = new Set();
    const count = (x1 - x0 + 1) * (y1 - y0 + 1);
    if (isFinite(count) && count > 0 && count <= MAX_TILES) {
      const degrees = (theta * 180) / Math.PI;
      for (let y = y0; y <= y1; y++) {
        const north = tileLat(y, n), south = tileLat(y + 1, n);
        for (let x = x0; x <= x1; x++) {
          const key = z + "/" + x + "/" + y;
          wanted.add(key);
          let el = tileEls.get(key);
          if (!el) {
            el = document.createElementNS(SVGNS, "image");
            setAttrs(el, { class: "tile", width: design.tilePx, height: design.tilePx, preserveAspectRatio: "none",
              "data-tile": key, href: tileUrl(t, z, x, y) });
            // A tile that does not come leaves the grid beneath to show.
            el.addEventListener("error", () => el.setAttribute("visibility", "hidden"));
            el.addEventListener("load", () => el.setAttribute("data-loaded", ""));
            tileEls.set(key, el);
            layer.appendChild(el);
          }
          const [px, py] = project([north, tileLon(x, n)]);
          // A hair more than the tile, so that no seam shows between neighbours.
          const w = ((tileLon(x + 1, n) - tileLon(x, n)) * k * M) / mpp + 0.5;
          const h = ((north - south) * M) / mpp + 0.5;
          el.setAttribute("transform", "translate(" + px.toFixed(2) + " " + py.toFixed(2) + ") rotate(" + degrees.toFixed(3) +
            ") scale(" + (w / design.tilePx).toFixed(5) + " " + (h / design.tilePx).toFixed(5) + ")");
        }
      }
    }
    for (const [key, el] of tileEls) {
      if (!wanted.has(key)) {
        el.remove();
        tileEls.delete(key);
      }
    }
  }

  // The banner, the speed or the lost fix and the trip line; set before the map is drawn, since
  // where the banner ends decides where the vehicle goes.
  function drawPanels(state) {
    const active = state.active === true;
    const arrived = view.arrivedAt !== null;
    const showArrival = arrived && performance.now() - view.arrivedAt <= design.arrivedShowS * 1000;
    view.bannerWanted = active && typeof state.nextManeuverType === "string" && state.nextManeuverType !== "" &&
      (!arrived || showArrival);
    const street = typeof state.street === "string" ? state.street : "";
    if (view.bannerWanted) {
      drawIcon(iconName(state.nextManeuverType, state.nextManeuverDirection));
      $("banner").hidden = !lastArrivalFresh();
      // A distance that stopped following the car (the fix or the navigation state is gone).
      const stale = !showArrival && (state.gpsFix === false || state.navFresh === false);
      const distance = $("banner-distance");
      if (distance.classList.contains("stale") !== stale) distance.removeAttribute("data-fit");
      distance.classList.toggle("stale", stale);
      distance.setAttribute("data-stale", design.words.stale);
      fitLine(distance, showArrival ? design.words.arrived : formatDistance(state.nextManeuverDistance));
      fitLine($("banner-text"), showArrival ? "" : instruction(state.nextManeuverType, state.nextManeuverDirection));
      $("banner-street").hidden = street === "";
      fitLine($("banner-street"), street, true);
    } else {
      $("banner").hidden = true;
    }
    view.gpsLostWanted = active && state.gpsFix === false;
    const speed = active && !view.gpsLostWanted ? formatSpeed(state.speed) : "";
    $("speed").textContent = speed;
    view.speedWanted = speed !== "";
    $("gps-lost").textContent = design.words.gpsLost;
    const trip = active && !arrived ? tripText(state) : "";
    $("trip").textContent = trip;
    view.tripWanted = trip !== "";
  }

  // For the browser test: one state drawn as if it had arrived, without touching the stream.
  view.drawState = (state) => draw(state);
  view.release = () => {
    view.held = false;
    if (view.lastStreamed) draw(view.lastStreamed);
  };

  function gridLine(a, b) {
    const el = document.createElementNS(SVGNS, "line");
    setAttrs(el, { x1: a[0].toFixed(1), y1: a[1].toFixed(1), x2: b[0].toFixed(1), y2: b[1].toFixed(1),
      stroke: design.colours.grid, "stroke-width": 1 });
    return el;
  }

  // ---- States: what shows when nothing is fresh or rendering is off

  let lastArrival = null;

  function lastArrivalFresh() {
    return lastArrival !== null && performance.now() - lastArrival <= design.noDataAfterS * 1000;
  }

  // Which panels show: only what a fresh state asks for.
  function showPanels() {
    const fresh = lastArrivalFresh();
    $("banner").hidden = !(fresh && view.bannerWanted);
    $("speed").hidden = !(fresh && view.speedWanted);
    $("gps-lost").hidden = !(fresh && view.gpsLostWanted);
    $("trip").hidden = !(fresh && view.tripWanted);
    return fresh;
  }

  function updateStatus() {
    const state = view.lastState;
    const fresh = showPanels();
    let title = "", detail = "";
    if (!fresh) {
      title = "no data";
      if (view.tokenRefused) detail = design.words.tokenRefused;
      else if (!view.connected) detail = "reconnecting to the map server";
      else if (lastArrival === null) detail = "waiting for the render service";
      else detail = "no render state for " + Math.floor((performance.now() - lastArrival) / 1000) + " s";
    } else if (!state || state.active !== true) {
      title = design.words.inactive;
      // The service's own word on why, when it has said one.
      const why = state && typeof state.inactiveReason === "string" ? state.inactiveReason : "";
      detail = why || design.words.inactiveDetail;
    }
    document.body.classList.toggle("nodata", !fresh);
    document.body.classList.toggle("inactive", fresh && title !== "");
    $("status").hidden = title === "";
    fitLine($("status-title"), title);
    $("status-detail").textContent = detail;
    // An arrival's banner goes by itself after a while, without a new state.
    if (view.bannerWanted && view.arrivedAt !== null && performance.now() - view.arrivedAt > design.arrivedShowS * 1000) {
      view.bannerWanted = false;
      $("banner").hidden = true;
      if (view.lastState) draw(view.lastState);
    }
    view.status = title || "live";
  }

  // ---- Receiving

  let pending = [];
  let scheduled = false;

  function frame() {
    scheduled = false;
    const batch = pending;
    pending = [];
    if (!batch.length) return;
    const last = batch[batch.length - 1];
    // The browser test holds a state it drew itself on screen while it takes its pictures.
    view.lastStreamed = last.state;
    if (!view.held) draw(last.state);
    view.drawnSeq = last.seq;
    const drawnMs = nowMs();
    for (const t of batch) t.drawnMs = drawnMs;
    const finish = () => {
      const paintedMs = nowMs();
      for (const t of batch) {
        view.timings.push({ seq: t.seq, publishedMs: t.publishedMs, receivedMs: t.receivedMs, drawnMs: t.drawnMs, paintedMs });
      }
      if (view.timings.length > MAX_TIMINGS) view.timings.splice(0, view.timings.length - MAX_TIMINGS);
    };
    if (document.hidden) finish();
    else requestAnimationFrame(finish);
  }

  function onState(state, seq) {
    lastArrival = performance.now();
    pending.push({
      seq, state, publishedMs: typeof state.publishedMs === "number" ? state.publishedMs : null,
      receivedMs: nowMs(), drawnMs: null, paintedMs: null,
    });
    if (document.hidden) {
      frame();  // no animation frames come while hidden
    } else if (!scheduled) {
      scheduled = true;
      requestAnimationFrame(frame);
    }
  }

  let backoff = 1000;

  function connect() {
    const es = new EventSource(withToken("/events"));
    es.onopen = () => {
      view.connected = true;
      view.tokenRefused = false;
      backoff = 1000;
      updateStatus();
    };
    es.onmessage = (ev) => {
      let state;
      try {
        state = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (state && typeof state === "object") onState(state, Number(ev.lastEventId) || 0);
    };
    es.onerror = () => {
      view.connected = false;
      updateStatus();
      // The browser retries by itself after a dropped connection; after a refusal it gives up,
      // and the page asks why: a server restarted with another token will never take it again.
      if (es.readyState === EventSource.CLOSED) {
        es.close();
        fetch(withToken("/design.json"), { method: "HEAD", cache: "no-store" })
          .then((r) => { view.tokenRefused = r.status === 403; }, () => {})
          .finally(() => updateStatus());
        setTimeout(connect, backoff);
        backoff = Math.min(backoff * 2, 5000);
      }
    };
  }

  function setMode(mode) {
    view.mode = mode === "heading" ? "heading" : "north";
    $("mode").setAttribute("aria-pressed", String(view.mode === "heading"));
    $("mode-label").textContent = view.mode === "heading" ? "Heading up" : "North up";
    try {
      localStorage.setItem("mapview.mode", view.mode);
    } catch (e) {
      // storage may be off; the choice then lasts for this page only
    }
    if (view.lastState) draw(view.lastState);
  }

  function setView(which) {
    view.view = which === "overview" ? "overview" : "follow";
    $("view").setAttribute("aria-pressed", String(view.view === "overview"));
    $("view-label").textContent = view.view === "overview" ? design.words.follow : design.words.overview;
    if (view.lastState) draw(view.lastState);
  }

  view.setView = setView;

  function start() {
    setupStatic();
    if (design.tiles) {
      $("attribution").textContent = design.tiles.attribution;
      $("attribution").hidden = design.tiles.attribution === "";
      document.body.classList.add("tiles");
    }
    setView(new URLSearchParams(location.search).get("view") || "follow");
    $("view").addEventListener("click", () => setView(view.view === "overview" ? "follow" : "overview"));
    let mode = new URLSearchParams(location.search).get("mode");
    if (!mode) {
      try {
        mode = localStorage.getItem("mapview.mode");
      } catch (e) {
        mode = null;
      }
    }
    setMode(mode || "north");
    $("mode").addEventListener("click", () => setMode(view.mode === "heading" ? "north" : "heading"));
    window.addEventListener("resize", () => view.lastState && draw(view.lastState));
    updateStatus();
    setInterval(updateStatus, 250);
    connect();
  }

  function loadDesign() {
    fetch(withToken("/design.json"), { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error("status " + r.status))))
      .then((d) => {
        design = view.design = d;
        start();
      })
      .catch(() => setTimeout(loadDesign, 1000));
  }

  loadDesign();
})();
