// Command reference-bench times the reference renderer (html/template with
// the sprig v3 function library) on the template benchmark's cases: for
// every cases/<mode>/<Name>.tmpl, rendered with cases/<mode>/data.json, it
// prints the median ns per render of execute only (parsed once) and of
// parse and execute, one "<Kind>_<Name> <ns>" line each.
//
//	reference-bench [-reps N] [-min-time D] CASES_DIR
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"html/template"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"time"

	"github.com/Masterminds/sprig/v3"
)

// DataMessage and RealTimeData are the bus records as the service decodes them.
type DataMessage struct {
	ModelID  string                 `json:"modelId"`
	NodeID   string                 `json:"nodeId"`
	Fields   map[string]interface{} `json:"fields"`
	Uid      string                 `json:"uid"`
	Time     int64                  `json:"time"`
	InputMap map[string]interface{} `json:"inputMap"`
}

type RealTimeData struct {
	TagId string      `json:"tagId"`
	Uid   string      `json:"uid"`
	Time  int64       `json:"time"`
	Value interface{} `json:"value"`
}

var funcs = sprig.FuncMap()

func parse(text string) *template.Template {
	return template.Must(template.New("gw").Funcs(funcs).Parse(text))
}

func render(t *template.Template, data interface{}) {
	var buf bytes.Buffer
	if err := t.Execute(&buf, data); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

// median times f over reps runs of enough calls to last minTime each and
// gives the median ns per call.
func median(reps int, minTime time.Duration, f func()) float64 {
	n := 1
	for {
		start := time.Now()
		for i := 0; i < n; i++ {
			f()
		}
		if time.Since(start) >= minTime/4 {
			n = int(float64(n)*float64(minTime)/float64(time.Since(start)) + 1)
			break
		}
		n *= 4
	}
	per := make([]float64, reps)
	for r := range per {
		start := time.Now()
		for i := 0; i < n; i++ {
			f()
		}
		per[r] = float64(time.Since(start).Nanoseconds()) / float64(n)
	}
	sort.Float64s(per)
	return per[reps/2]
}

func main() {
	reps := flag.Int("reps", 5, "repetitions; the median is printed")
	minTime := flag.Duration("min-time", 200*time.Millisecond, "time of one repetition")
	flag.Parse()
	if flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: reference-bench [-reps N] [-min-time D] CASES_DIR")
		os.Exit(2)
	}
	for _, mode := range []string{"realData", "interval"} {
		dir := filepath.Join(flag.Arg(0), mode)
		input, err := os.ReadFile(filepath.Join(dir, "data.json"))
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		var data interface{}
		if mode == "realData" {
			var m DataMessage
			err = json.Unmarshal(input, &m)
			data = m
		} else {
			var l []RealTimeData
			err = json.Unmarshal(input, &l)
			data = l
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		files, _ := filepath.Glob(filepath.Join(dir, "*.tmpl"))
		sort.Strings(files)
		for _, file := range files {
			b, err := os.ReadFile(file)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			text := string(b)
			name := strings.TrimSuffix(filepath.Base(file), ".tmpl")
			t := parse(text)
			fmt.Printf("Execute_%s %.0f\n", name, median(*reps, *minTime, func() { render(t, data) }))
			fmt.Printf("ParseExecute_%s %.0f\n", name, median(*reps, *minTime, func() { render(parse(text), data) }))
		}
	}
}
