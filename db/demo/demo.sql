-- Demo data for the platform database (db/schema.sql), generated with generate_series.
--
-- psql variables (db/demo/load sets them):
--   machines  number of devices (serials)
--   days      days of snapshots, ending just before end_date 00:00
--   end_date  'YYYY-MM-DD', exclusive end of the snapshot period
--
-- Everything is deterministic: the same variables give the same rows. There is no random() and
-- no clock: every "random" choice is hashint8 of fixed numbers (pg_temp.h below), and every date,
-- app installations included, is counted from end_date, never from the day of the load.
--
-- Snapshots: every device has one resumo row every 5 minutes (288 a day) and, per snapshot, one
-- resumodetalhes row for each of its four tags:
--   99  Q9        machine state: ACTIVE, STOP or POWER_OFF (off outside the device's shifts)
--   101 PROGRAMA  program running; -1 while powered off
--   102 CONTADOR  parts produced (grows while ACTIVE)
--   103 RPM       spindle speed (0 unless ACTIVE)
-- For each tag, in time order: valoranterior is the previous snapshot's valor (the first
-- snapshot has valoranterior = valor), alterouestado is 1 exactly where the value changed, and
-- tempoantacumuladoseg is the seconds since the previous change (or since the first snapshot),
-- so at a change it is how long valoranterior lasted.
-- The hourly and daily consolidation of tag 99 adds up the 300-second slots of each state.

\set ON_ERROR_STOP on
SET client_min_messages = warning;
SET work_mem = '256MB';
SET maintenance_work_mem = '512MB';
SET synchronous_commit = off;

BEGIN;

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM tsensor) OR EXISTS (SELECT 1 FROM resumo)
     OR EXISTS (SELECT 1 FROM resumodetalhes) OR EXISTS (SELECT 1 FROM consolidadohora)
     OR EXISTS (SELECT 1 FROM consolidadodia) OR EXISTS (SELECT 1 FROM talarme) THEN
    RAISE EXCEPTION 'demo: the database already holds devices or snapshots; load into an empty database (db/demo/load --replace empties it first)';
  END IF;
END $$;

-- The big tables are empty (checked above). Truncating them in this transaction lets a server
-- running with wal_level = minimal skip the WAL of the rows loaded below.
TRUNCATE resumo, resumodetalhes, consolidadohora, consolidadohoratag, consolidadohoravalor,
         consolidadodia, consolidadodiatag, consolidadodiavalor, talarme;

-- Building the snapshot tables' indexes once after loading is much faster than maintaining
-- them row by row: keep their definitions, drop them, and recreate them at the end.
CREATE TEMP TABLE demo_indice (ordem serial, recriar text NOT NULL);
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT c.conrelid::regclass AS tabela, c.conname, pg_get_constraintdef(c.oid) AS def
           FROM pg_constraint c
           WHERE c.conrelid IN ('resumo'::regclass, 'resumodetalhes'::regclass)
             AND c.contype IN ('p', 'u') LOOP
    INSERT INTO demo_indice (recriar)
      VALUES (format('ALTER TABLE %s ADD CONSTRAINT %I %s', r.tabela, r.conname, r.def));
    EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', r.tabela, r.conname);
  END LOOP;
  FOR r IN SELECT i.indexrelid::regclass AS indice, pg_get_indexdef(i.indexrelid) AS def
           FROM pg_index i
           WHERE i.indrelid IN ('resumo'::regclass, 'resumodetalhes'::regclass) LOOP
    INSERT INTO demo_indice (recriar) VALUES (r.def);
    EXECUTE format('DROP INDEX %s', r.indice);
  END LOOP;
END $$;

-- Deterministic pseudo-random integer in [0, 2^31) from a number.
CREATE FUNCTION pg_temp.h(bigint) RETURNS integer
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS 'select (hashint8($1)::bigint & 2147483647)::integer';

CREATE TEMP TABLE demo_param AS
SELECT :machines::integer AS machines,
       :days::integer AS days,
       (:'end_date'::date - :days::integer)::timestamp AS t0,
       :days::integer * 288 AS slots;

-- ---------------------------------------------------------------------------------------------
-- Reference data
-- ---------------------------------------------------------------------------------------------
INSERT INTO tfabricante (tfabricante_id, tfabricante_nome) VALUES
  (1, 'Acme Máquinas'), (2, 'Beta Industrial'), (3, 'Cosmo Plásticos'), (4, 'Delta Prensas');

INSERT INTO tlinha (tlinha_id, tfabricante_id, tlinha_nome) VALUES
  (1, 1, 'Tornos CNC'), (2, 1, 'Tornos Convencionais'),
  (3, 2, 'Centros de Usinagem'), (4, 2, 'Fresadoras'),
  (5, 3, 'Injetoras Elétricas'), (6, 3, 'Injetoras Hidráulicas'),
  (7, 4, 'Prensas Hidráulicas'), (8, 4, 'Prensas Excêntricas');

CREATE TEMP TABLE demo_foto (n integer PRIMARY KEY, foto bytea);
INSERT INTO demo_foto VALUES
  (0, decode('iVBORw0KGgoAAAANSUhEUgAAABgAAAAYCAIAAABvFaqvAAAALElEQVR42mOQi1qAhj5gAGLUMIwaREeDyNOGqWbUIHoaNJqyR/PaqEF0MQgA8h9lPcRaSRMAAAAASUVORK5CYII=', 'base64')),
  (1, decode('iVBORw0KGgoAAAANSUhEUgAAABgAAAAYCAIAAABvFaqvAAAALElEQVR42mM4EaCBhj5gAGLUMIwaREeDyNOGqWbUIHoaNJqyR/PaqEF0MQgAPYOSPXMUjwAAAAAASUVORK5CYII=', 'base64')),
  (2, decode('iVBORw0KGgoAAAANSUhEUgAAABgAAAAYCAIAAABvFaqvAAAALElEQVR42mPQ6HFDQx8wADFqGEYNoqNB5GnDVDNqED0NGk3Zo3lt1CC6GAQA3uJDfczgc98AAAAASUVORK5CYII=', 'base64')),
  (3, decode('iVBORw0KGgoAAAANSUhEUgAAABgAAAAYCAIAAABvFaqvAAAAKklEQVR42mOowAAfMAAxahhGDaKjQeRpw1QzahA9DRpN2aN5bdQguhgEAI56vz3aAjtNAAAAAElFTkSuQmCC', 'base64'));

-- Models 1-8 are configured (rules and layouts published), 9 is listed only (flag 2),
-- 10-12 are not configured. 10 and 12 have no photo.
INSERT INTO tmodelo (tmodelo_id, tfabricante_id, tlinha_id, tmodelo_nome, tmodelo_configurado,
                     tmodelo_foto)
SELECT m.id, m.fab, m.linha, m.nome, m.conf, f.foto
FROM (VALUES (1, 1, 1, 'TX-200', 1), (2, 1, 1, 'TX-300', 1), (3, 2, 3, 'VM-40', 1),
             (4, 2, 3, 'VM-60', 1), (5, 3, 5, 'IJ-150', 1), (6, 3, 5, 'IJ-250', 1),
             (7, 4, 7, 'PH-80', 1), (8, 4, 7, 'PH-120', 1), (9, 1, 2, 'TX-100', 2),
             (10, 2, 4, 'FR-20', 0), (11, 3, 6, 'IJ-90', NULL), (12, 4, 8, 'PE-40', 0))
       AS m(id, fab, linha, nome, conf)
LEFT JOIN demo_foto f ON f.n = (m.fab - 1) AND m.id NOT IN (10, 12);

INSERT INTO tprefixo (tprefixo_descricao, tmodelo_id) VALUES
  ('S0', 1), ('CNC', 3), ('INJ_', 5), ('PRS_', 7), ('TST', NULL);

INSERT INTO ttagmtconnect (ttagmtconnect_id, ttagmtconnect_codigo, ttagmtconnect_nome,
                           ttagmtconnect_descricao, ttagmtconnect_unidade, ttagmtconnect_tipodado,
                           ttagmtconnect_gerarnovoregistro) VALUES
  (99, 99, 'Q9', 'Estado da máquina', '', 'STRING', 1),
  (101, 101, 'PROGRAMA', 'Programa em execução', '', 'STRING', 1),
  (102, 102, 'CONTADOR', 'Contador de peças', 'pç', 'INTEGER', 0),
  (103, 103, 'RPM', 'Rotação do fuso', 'rpm', 'INTEGER', 0),
  (104, 104, 'TEMPERATURA', 'Temperatura do óleo', '°C', 'FLOAT', 0),
  (320, 320, 'ALARME', 'Alarme ativo', '', 'STRING', 0);

-- Rules of the configured models (and of model 9, whose rules are not published).
-- "temp" does not save its data, so it is published as "_temp".
INSERT INTO tmodeloregra (tmodelo_id, tmodeloregra_nome, tmodeloregra_data, tmodeloregra_valor,
                          tmodeloregra_ativo, tmodeloregra_intervalominimo,
                          tmodeloregra_intervalomaximo, tmodeloregra_enviovaloresrepetidos,
                          tmodeloregra_tagespecial, tmodeloregra_diasregistrolog,
                          tmodeloregra_script, tmodeloregra_gatilhos, tmodeloregra_salvardados,
                          tmodeloregra_protocolo, tmodeloregra_protocoloparametro,
                          ttagmtconnect_id)
SELECT mo.id, r.nome, timestamp '2024-01-15 08:00:00', r.valor, r.ativo, r.imin, r.imax, r.rep,
       r.especial, r.dias, r.script, r.gatilhos, r.salvar, r.protocolo, r.param, r.tag
FROM generate_series(1, 9) AS mo(id)
CROSS JOIN (VALUES
  ('Q9', '', 1, 0, 300, 0, 1, 30, 'return estado()', '', 1, 'MODBUS', '40001', 99),
  ('PROGRAMA', '', 1, 5, 600, 0, 0, 30, 'return programa()', 'Q9', 1, 'MODBUS', '40010', 101),
  ('CONTADOR', '0', 1, 60, 3600, 0, 0, 7, 'return contador()', 'Q9' || E'\r\n' || 'PROGRAMA',
   1, 'MODBUS', '40020', 102),
  ('RPM', '0', 1, 10, 300, 1, 0, 2, 'return rpm()', '', 1, 'MODBUS', '40030', 103),
  ('temp', '', 0, 0, 0, 1, 0, 0, 'return temperatura()', '', 0, 'ANALOG', 'AI1', 104))
  AS r(nome, valor, ativo, imin, imax, rep, especial, dias, script, gatilhos, salvar, protocolo,
       param, tag);

-- Chart layouts: two groups per configured model.
INSERT INTO tmodelogrupo (tmodelogrupo_id, tmodelo_id, tmodelogrupo_titulo, tmodelogrupo_seq)
SELECT mo.id * 10 + g.seq, mo.id, g.titulo, g.seq
FROM generate_series(1, 8) AS mo(id)
CROSS JOIN (VALUES (1, 'Produção'), (2, 'Fuso')) AS g(seq, titulo);

INSERT INTO tmodelogrupovar (tmodelogrupo_id, tmodelo_id, tmodelogrupovar_nome,
                             tmodelogrupovar_descricao, tmodelogrupovar_sufixo,
                             tmodelogrupovar_mostrarlegenda, tmodelogrupovar_valorminimo,
                             tmodelogrupovar_valormaximo, tmodelogrupovar_intervalo,
                             tmodelogrupovar_tipografico, ttipocontrole_id, tmodelogrupovar_seq)
SELECT mo.id * 10 + v.grupo, mo.id, v.nome, v.descr, v.sufixo, v.legenda, v.vmin, v.vmax,
       v.intervalo, v.tipo, v.controle, v.seq
FROM generate_series(1, 8) AS mo(id)
CROSS JOIN (VALUES
  (1, 1, 'Q9', 'Estado', '', 1, NULL::float8, NULL::float8, 60, 'ESTADO', 1),
  (1, 2, 'PROGRAMA', 'Programa', '', 0, NULL, NULL, 60, 'TEXTO', 2),
  (1, 3, 'CONTADOR', 'Peças', 'pç', 1, 0, 5000, 3600, 'BARRA', 3),
  (2, 1, 'RPM', 'Rotação', 'rpm', 1, 0, 3500, 300, 'LINHA', 4),
  (2, 2, '_temp', 'Temperatura', '°C', 1, 10, 90, 300, 'GAUGE', 5))
  AS v(grupo, seq, nome, descr, sufixo, legenda, vmin, vmax, intervalo, tipo, controle);

-- ---------------------------------------------------------------------------------------------
-- Devices and equipment
-- ---------------------------------------------------------------------------------------------
-- Families by number: S (tornos), CNC (centros), INJ_ (injetoras), PRS_ (prensas).
-- Every 10th device has model 9, every 25th model 10, every 40th none; every 5th runs 24 h.
CREATE TEMP TABLE demo_maquina AS
SELECT i AS m,
       (ARRAY['PRS_', 'S', 'CNC', 'INJ_'])[i % 4 + 1] || lpad(i::text, 6, '0') AS serial,
       CASE WHEN i % 40 = 0 THEN NULL
            WHEN i % 25 = 0 THEN 10
            WHEN i % 10 = 0 THEN 9
            ELSE (ARRAY[7, 1, 3, 5])[i % 4 + 1] + (i / 4) % 2 END AS modelo,
       (ARRAY['Prensa', 'Torno', 'Centro de usinagem', 'Injetora'])[i % 4 + 1] || ' ' || i AS nome,
       (ARRAY['Estamparia', 'Usinagem', 'Usinagem', 'Injeção'])[i % 4 + 1] AS setor,
       'Área ' || (1 + i % 3) AS area,
       i % 5 = 0 AS turno24h
FROM generate_series(1, :machines) AS i;

INSERT INTO tsensor (tsensor_id, tmodelo_id, tsensor_descr, tsensor_info, tzbias,
                     tsensor_datacadastro)
SELECT serial, modelo, nome, 'Coletor v2.' || (m % 4) || ' - ' || setor, -180,
       (SELECT t0 FROM demo_param) - interval '90 days'
FROM demo_maquina;

-- Every 17th device has no equipment row; every 7th equipment has no photo.
INSERT INTO tequipamento (tequipamento_id, tsensor_id, tequipamento_nome, tequipamento_setor,
                          tequipamento_area, tmodelo_id, tmodelo_nome, tlinha_nome,
                          tfabricante_nome, tequipamento_foto)
SELECT d.m, d.serial, d.nome, d.setor, d.area, d.modelo, mo.tmodelo_nome, li.tlinha_nome,
       fa.tfabricante_nome, CASE WHEN d.m % 7 = 0 THEN NULL ELSE mo.tmodelo_foto END
FROM demo_maquina d
LEFT JOIN tmodelo mo ON mo.tmodelo_id = d.modelo
LEFT JOIN tlinha li ON li.tlinha_id = mo.tlinha_id
LEFT JOIN tfabricante fa ON fa.tfabricante_id = mo.tfabricante_id
WHERE d.m % 17 <> 0;

-- ---------------------------------------------------------------------------------------------
-- Users and API integrations (the user with a blank key is not published)
-- ---------------------------------------------------------------------------------------------
INSERT INTO tusuario (tusuario_id, tusuario_nome, tusuario_email, tusuario_key) VALUES
  (1, 'Ana Souza', 'ana@example.com', '7f3c9a2e41d84b0c'),
  (2, 'Bruno Lima', 'bruno@example.com', 'c2d1e0f9a8b7c6d5'),
  (3, 'Carla Dias', 'carla@example.com', '   ');

INSERT INTO tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo, tapiintegra_descricao)
VALUES (1, 1, 'ERP01', 'ERP da fábrica'), (2, 1, 'MES01', 'Apontamento de produção'),
       (3, 2, 'BI01', 'Painel de indicadores'), (4, 3, 'ERP02', 'ERP (chave em branco)');

INSERT INTO tapiintegraitem (tapiintegra_id, tequipamento_id, tcomando_nome)
SELECT 1 + (e.tequipamento_id % 4), e.tequipamento_id,
       (ARRAY['ligar', 'desligar', 'parar', NULL])[1 + e.tequipamento_id % 4]
FROM tequipamento e
WHERE e.tequipamento_id % 3 = 0;

-- ---------------------------------------------------------------------------------------------
-- Values of every device at every 5-minute slot, with, per tag, the previous slot's value
-- (a*), whether it changed (m*) and the slot of its last earlier change (u*)
-- ---------------------------------------------------------------------------------------------
CREATE TEMP TABLE demo_slot AS
WITH base AS (
  SELECT d.m, d.serial, s.slot,
         p.t0 + s.slot * interval '5 minutes' AS t,
         pg_temp.h(d.m * 1000003 + s.slot) % 100 < 12 AS troca,
         CASE WHEN d.turno24h THEN true
              ELSE (extract(isodow FROM p.t0 + s.slot * interval '5 minutes') <= 5
                    AND (s.slot % 288) BETWEEN 72 AND 263)     -- 06:00 to 21:55
                OR (extract(isodow FROM p.t0 + s.slot * interval '5 minutes') = 6
                    AND (s.slot % 288) BETWEEN 72 AND 167)     -- 06:00 to 13:55
         END AS turno
  FROM demo_param p
  CROSS JOIN demo_maquina d
  CROSS JOIN generate_series(0, p.slots - 1) AS s(slot)
), segmento AS (
  SELECT b.*, sum(troca::integer) OVER (PARTITION BY m ORDER BY slot) AS seg
  FROM base b
), estado AS (
  SELECT m, serial, slot, t,
         CASE WHEN NOT turno THEN 'POWER_OFF'
              WHEN pg_temp.h(m * 7777 + seg * 31 + 1) % 100 < 70 THEN 'ACTIVE'
              WHEN pg_temp.h(m * 7777 + seg * 31 + 1) % 100 < 93 THEN 'STOP'
              ELSE 'POWER_OFF' END AS estado
  FROM segmento
), valores AS (
  SELECT m, serial, slot, t, estado,
         CASE WHEN estado = 'POWER_OFF' THEN '-1'
              ELSE 'O' || (1000 + pg_temp.h(m * 1000033 + (slot + m * 7) / 24) % 15) END AS programa,
         (m * 1000 + sum(CASE WHEN estado = 'ACTIVE' THEN 1 + pg_temp.h(m * 99991 + slot) % 4
                              ELSE 0 END) OVER (PARTITION BY m ORDER BY slot))::text AS contador,
         CASE WHEN estado = 'ACTIVE' THEN (800 + (pg_temp.h(m * 12347 + slot) % 23) * 100)::text
              ELSE '0' END AS rpm
  FROM estado
), anterior AS (
  SELECT v.*,
         lag(estado) OVER w AS a99, lag(programa) OVER w AS a101,
         lag(contador) OVER w AS a102, lag(rpm) OVER w AS a103
  FROM valores v
  WINDOW w AS (PARTITION BY m ORDER BY slot)
), alterou AS (
  SELECT a.*,
         coalesce(a99 <> estado, false) AS m99, coalesce(a101 <> programa, false) AS m101,
         coalesce(a102 <> contador, false) AS m102, coalesce(a103 <> rpm, false) AS m103
  FROM anterior a
)
SELECT a.*,
       max(CASE WHEN m99 THEN slot END) OVER w AS u99,
       max(CASE WHEN m101 THEN slot END) OVER w AS u101,
       max(CASE WHEN m102 THEN slot END) OVER w AS u102,
       max(CASE WHEN m103 THEN slot END) OVER w AS u103
FROM alterou a
WINDOW w AS (PARTITION BY m ORDER BY slot ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING);

-- ---------------------------------------------------------------------------------------------
-- Snapshots: ids grow with time (slot * machines + device number)
-- ---------------------------------------------------------------------------------------------
INSERT INTO resumo (id, sensorid, data)
SELECT s.slot::bigint * p.machines + s.m, s.serial, s.t
FROM demo_slot s
CROSS JOIN demo_param p;

-- Written device by device (the order the windows leave the rows in).
INSERT INTO resumodetalhes (resumoid, sensor_id, datahora, dadostag, tagmtconnectid, valor,
                            valoranterior, tempoantacumuladoseg, alterouestado)
SELECT c.slot::bigint * p.machines + c.m, c.serial, c.t, x.nome, x.tag, x.valor,
       coalesce(x.anterior, x.valor), (c.slot - coalesce(x.ultima, 0)) * 300, x.alterou::integer
FROM demo_slot c
CROSS JOIN demo_param p
CROSS JOIN LATERAL (VALUES ('99', 'Q9', c.estado, c.a99, c.m99, c.u99),
                           ('101', 'PROGRAMA', c.programa, c.a101, c.m101, c.u101),
                           ('102', 'CONTADOR', c.contador, c.a102, c.m102, c.u102),
                           ('103', 'RPM', c.rpm, c.a103, c.m103, c.u103))
  AS x(tag, nome, valor, anterior, alterou, ultima);

DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT recriar FROM demo_indice ORDER BY ordem LOOP
    EXECUTE r.recriar;
  END LOOP;
END $$;

-- ---------------------------------------------------------------------------------------------
-- Consolidation of the machine state (tag 99) per hour and per day
-- ---------------------------------------------------------------------------------------------
INSERT INTO consolidadohora (id, sensorid, data, ano, mes, dia, hora)
SELECT (s.slot / 12)::bigint * p.machines + s.m, s.serial, s.t,
       extract(year FROM s.t), extract(month FROM s.t), extract(day FROM s.t),
       extract(hour FROM s.t)
FROM demo_slot s
CROSS JOIN demo_param p
WHERE s.slot % 12 = 0
ORDER BY 1;

INSERT INTO consolidadohoratag (id, consolidadohoraid, tag, tagmtconnectid)
SELECT id, id, 'Q9', '99' FROM consolidadohora ORDER BY id;

INSERT INTO consolidadohoravalor (consolidadohoratagid, valor, tempo)
SELECT (s.slot / 12)::bigint * p.machines + s.m, s.estado, count(*) * 300
FROM demo_slot s
CROSS JOIN demo_param p
GROUP BY 1, 2
ORDER BY 1, 2;

INSERT INTO consolidadodia (id, sensorid, data, ano, mes, dia)
SELECT (s.slot / 288)::bigint * p.machines + s.m, s.serial, s.t,
       extract(year FROM s.t), extract(month FROM s.t), extract(day FROM s.t)
FROM demo_slot s
CROSS JOIN demo_param p
WHERE s.slot % 288 = 0
ORDER BY 1;

INSERT INTO consolidadodiatag (id, consolidadodiaid, tag, tagmtconnectid)
SELECT id, id, 'Q9', '99' FROM consolidadodia ORDER BY id;

INSERT INTO consolidadodiavalor (consolidadodiatagid, valor, tempo)
SELECT (s.slot / 288)::bigint * p.machines + s.m, s.estado, count(*) * 300
FROM demo_slot s
CROSS JOIN demo_param p
GROUP BY 1, 2
ORDER BY 1, 2;

-- ---------------------------------------------------------------------------------------------
-- Alarms and messages: about six a day per device, at random moments of its slots
-- ---------------------------------------------------------------------------------------------
INSERT INTO talarme (tsensor_id, talarme_data, talarme_desc, talarme_tipo)
SELECT s.serial,
       s.t + (pg_temp.h(s.m * 31337 + s.slot) % 300) * interval '1 second',
       CASE WHEN pg_temp.h(s.m * 4099 + s.slot) % 3 = 0
            THEN (ARRAY['Emergência acionada', 'Porta de proteção aberta', 'Sobrecarga no fuso',
                        'Falta de ar comprimido', 'Nível de óleo baixo', 'Falha no servo X'])
                 [1 + pg_temp.h(s.m * 17 + s.slot) % 6]
            ELSE (ARRAY['Troca de ferramenta', 'Início de turno', 'Lote concluído',
                        'Manutenção preventiva programada', 'Setup iniciado'])
                 [1 + pg_temp.h(s.m * 19 + s.slot) % 5]
       END,
       CASE WHEN pg_temp.h(s.m * 4099 + s.slot) % 3 = 0 THEN 'ALARME' ELSE 'MENSAGEM' END
FROM demo_slot s
WHERE pg_temp.h(s.m * 271 + s.slot) % 1000 < 21
ORDER BY 2;

-- ---------------------------------------------------------------------------------------------
-- A few script errors and app installations following devices
-- ---------------------------------------------------------------------------------------------
INSERT INTO terro (terro_data, terro_serial, terro_detalhes)
SELECT p.t0 + (i * 7) * interval '1 hour', d.serial,
       '''Erro no script da regra RPM: divisão por zero (linha ' || i || ')'''
FROM demo_param p
CROSS JOIN generate_series(1, 5) AS i
JOIN demo_maquina d ON d.m = 1 + (i * 3) % p.machines;

-- Last seen on the last demo day and three days before.
INSERT INTO app_token (id, token, data)
SELECT a.id, a.token, p.t0 + (p.days - 1 - a.antes) * interval '1 day' + interval '18 hours'
FROM demo_param p
CROSS JOIN (VALUES ('app-demo-1', 'fcm:demo-token-1', 0), ('app-demo-2', 'fcm:demo-token-2', 3))
  AS a(id, token, antes);

INSERT INTO token_serial (app_id, serial_id)
SELECT 'app-demo-' || (1 + m % 2), serial FROM demo_maquina WHERE m <= 6;

-- ---------------------------------------------------------------------------------------------
-- Identity sequences continue after the explicit ids
-- ---------------------------------------------------------------------------------------------
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT table_name, column_name FROM information_schema.columns
           WHERE table_schema = 'public' AND is_identity = 'YES' LOOP
    EXECUTE format('SELECT setval(pg_get_serial_sequence(%L, %L), '
                   'greatest((SELECT max(%I) FROM %I), 1))',
                   r.table_name, r.column_name, r.column_name, r.table_name);
  END LOOP;
END $$;

COMMIT;

ANALYZE;
